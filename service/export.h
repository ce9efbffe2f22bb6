// The library exports only what is marked with TOLM_EXPORT; everything else
// is built with hidden visibility.
#pragma once

#define TOLM_EXPORT __attribute__((visibility("default")))
