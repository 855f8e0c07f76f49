#include "sorvik_cv/image.hpp"
