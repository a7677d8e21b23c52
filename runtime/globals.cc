/*
 * Definitions of the process-wide state declared in runtime/globals.h, with
 * their values at load.
 */
#include "runtime/globals.h"

#include "build_config.h"
#include "config/cache_cf.h"

struct timeval currentTime;
time_t currentSeconds = 0;
double currentTimeDouble = 0.0;
struct timeval startTime;

int Brelk_MaxFD = BRELK_MAXFD_LIMIT;

int shutting_down = 0;
int reconfiguring = 0;
int configured_once = 0;

volatile sig_atomic_t reconfigureRequested = 0;
volatile sig_atomic_t rotateRequested = 0;
volatile sig_atomic_t shutdownRequested = 0;

time_t hitOnlyModeUntil = 0;

char *configFileName = nullptr;
int httpPortOverride = 1;
int icpPortOverride = 1;
int debugToStderr = -1;
int catchSignals = 1;
int dnsTestsEnabled = 1;
int foregroundRebuild = 0;
int noDaemon = 0;
int reuseAddress = 1;
int storeDoubleCheck = 0;
int &acceleratorVirtualHost = accel_virtual_host;
int reloadHitOnly = 0;
int createSwapDirs = 0;
int signalToSend = -1;
int parseOnly = 0;

struct in_addr addr_loopback;
struct in_addr addr_any;
struct in_addr addr_none;

/* The installed configuration file; a relative name would depend on the
 * directory the server was started from. */
const char *const defaultConfigFile = BRELK_SYSCONFDIR "/brelk.conf";
const char *const programName = "brelk";
const char *const versionString = BRELK_VERSION;
const char *const fullProgramName = "Brelk/" BRELK_VERSION;
const char *const buildPlatform = BRELK_BUILD_PLATFORM;
const char *const dashString = "-";
const char *const emptyString = "";
const char *const loopbackAddressText = "127.0.0.1";

const char *const StoreDigestFileName = "store_digest";
const char *const StoreDigestMimeStr = "application/cache-digest";
