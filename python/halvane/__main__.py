"""`python -m halvane`: the same as the `halvane` command."""

import sys

from halvane.cli import main

sys.exit(main())
