"""Message texts that several test files check."""


def cast_error(type_text):
    """pybind11's cast error for a value of the given type, as the module builds it."""
    return ("Unable to cast Python instance of type " + type_text +
            " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")
