// Tests of the settings_ops group.
#include <gtest/gtest.h>
