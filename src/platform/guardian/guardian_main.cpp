// The guardian of the process job as a program of its own: the application starts it once
// with the job's pipe as standard input, so that the guardian holds no copy of the
// application's memory.
#include "platform/job_guardian.h"

int main() { th::platform::RunJobGuardian(0); }
