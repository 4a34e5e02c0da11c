#include "shell/shell_records.hpp"
