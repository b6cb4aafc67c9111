// Front door of the `app` package: the data root and its folders (paths.h), the
// settings (config.h), the CurseForge key and the secret store (cfkey.h), and the small
// system queries (system.h). Include the narrower header where one will do.
#pragma once

#include "app/cfkey.h"
#include "app/config.h"
#include "app/paths.h"
#include "app/system.h"
