#include "base/encoding.hpp"
