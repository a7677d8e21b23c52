/*
 * The raw header helpers moved to http/mime_hdrs.h; the client side's
 * files include them through this name until their next change.
 */
#pragma once

#include "http/mime_hdrs.h"
