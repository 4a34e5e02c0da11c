#include "shell_records.hpp"
