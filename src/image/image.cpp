#include "tensor/image.hpp"
