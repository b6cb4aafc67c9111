// Tests of the port_ops group.
#include <gtest/gtest.h>
