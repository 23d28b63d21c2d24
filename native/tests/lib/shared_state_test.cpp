/*
 * Fills an empty registry, looks two records up by their locked type, then registers again and
 * expects a std::logic_error naming the duplicate.
 */
#include <gtest/gtest.h>

#include "lib/shared_state.h"
#include "pairing_server/pairing_state.h"
#include "sync_server/hub_state.h"

using namespace morvid;

TEST(SharedState, RegistersEachRecordOnceAndNamesADuplicate) {
  shell::StateRegistry registry;
  lib::register_shared_state(registry);
  EXPECT_NE(registry.try_get<shell::Locked<sync_server::SyncHubState>>(), nullptr);
  // Read without taking the lock, since only this thread has the registry.
  EXPECT_EQ(registry.get<shell::Locked<pairing_server::PairingState>>().value.value, 0);
  try {
    lib::register_shared_state(registry);
    FAIL() << "second registration must fail";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("SyncHubState"), std::string::npos) << e.what();
  }
}
