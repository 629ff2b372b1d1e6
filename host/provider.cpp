/*
 * Defines the factories' destructors out of line, once, in the host.
 */
#include "host/provider.h"

Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;
