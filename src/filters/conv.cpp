#include "tensor/filters.hpp"
