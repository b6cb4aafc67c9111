// Tests of the player_ops group.
#include <gtest/gtest.h>
