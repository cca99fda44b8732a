#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// Every option of the program, one row each: what the command line takes, what the options file
// takes, what --help and the manual page list, and how a value is checked all come from here.
namespace SettingsTable {

enum class Kind : std::uint8_t {
    Switch, // no value: given or not (true or false in the options file)
    Text, // taken as it is, checked where it is used (the port field's text)
    Integer, // decimal digits, from Least to Most
    File, // a path, read or checked when the settings are read
    Address, // an IPv4 or IPv6 literal
    Rule, // an access rule: an address, or an address and a prefix length
    Url, // a redis:// URL
};

// Where a value may be given.
enum Source : std::uint8_t { kCommandLine = 1, kConfigFile = 2 };

struct Row {
    QString Name;
    // What --help shows after the name; empty for a switch.
    QString ValueName;
    QString Help;
    Kind Type = Kind::Switch;
    // Every value given is kept, in order; otherwise the last one counts.
    bool List = false;
    // An Integer's bounds.
    int Least = 0;
    int Most = 0;
    std::uint8_t Sources = kCommandLine | kConfigFile;
    // Whether re-reading the settings while the program runs may change it.
    bool Reloadable = false;
};

// The bounds of the Integer options.
constexpr int kMostIoThreads = 64;
constexpr int kMostLimit = 2147483647;

// Every row, in the order --help lists them.
const QList<Row>& Rows();
// The row of that long name; nullptr for none.
const Row* Find(const QString& name);

// How an Integer's value that is out of bounds or not digits is told: "is not a positive whole
// number", or "is not a whole number from 1 to 64".
QString IntegerMistake(const Row& row, const QString& value);
// The value as an Integer of row, or nullopt when it is not one: digits only, within the bounds.
std::optional<int> ReadInteger(const Row& row, const QString& value);

} // namespace SettingsTable
