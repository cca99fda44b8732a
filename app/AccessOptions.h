#pragma once

#include "app/SettingsTable.h"
#include "network/AccessPolicy.h"
#include "network/PeerAddress.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

// The options that say where the server listens and whom it admits: --bind, --allow, --deny,
// --allow-file, --deny-file, --max-clients, --max-per-address and --max-rate.
namespace AccessOptions {

using Value = SettingsTable::Value;
// The values given for the option of that long name, in order.
using Values = std::function<std::vector<Value>(const QString& name)>;

// Where the server listens and whom it admits; nothing given leaves both as they were.
struct Settings {
    std::vector<PeerAddress> Bind;
    AccessPolicy Policy;
};

// The settings the values give, or nullopt with error as one line: where the bad value was
// given and what is wrong with it.
std::optional<Settings> Read(const Values& values, QString* error);

} // namespace AccessOptions
