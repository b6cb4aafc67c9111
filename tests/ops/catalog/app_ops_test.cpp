// Tests of the app_ops group.
#include <gtest/gtest.h>
