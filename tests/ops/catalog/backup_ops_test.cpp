// Tests of the backup_ops group.
#include <gtest/gtest.h>
