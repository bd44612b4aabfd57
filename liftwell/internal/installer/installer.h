// The installer: unpacking server archives, version detection, version directories and
// documentation bundles. One include for the commands that use all of it.
#pragma once

#include "liftwell/internal/installer/background_flush.h"
#include "liftwell/internal/installer/docs.h"
#include "liftwell/internal/installer/early_removal.h"
#include "liftwell/internal/installer/extract.h"
#include "liftwell/internal/installer/version.h"
#include "liftwell/internal/installer/version_dirs.h"
