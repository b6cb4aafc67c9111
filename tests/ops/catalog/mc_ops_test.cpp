// Tests of the mc_ops group.
#include <gtest/gtest.h>
