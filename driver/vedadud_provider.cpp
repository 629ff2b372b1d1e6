/*
 * Each get_providers() call returns one new factory, whose create() allocates a separate device.
 */
#include "driver/vedadud_provider.h"

#include "driver/vedadud.h"

vedadudProvider::~vedadudProvider() = default;

SMDSPDevice* vedadudProvider::create() const { return new vedadud(); }

std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<vedadudProvider>()};
}
