#include "util/log.h"

int main() {
  th::util::Logf("Tarnhold");
  return 0;
}
