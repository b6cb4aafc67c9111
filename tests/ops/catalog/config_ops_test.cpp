// Tests of the config_ops group.
#include <gtest/gtest.h>
