// Tests of the mod_ops group.
#include <gtest/gtest.h>
