#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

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
    Endpoint, // an IPv4 or IPv6 literal and a port: ADDRESS:PORT, [ADDRESS]:PORT for IPv6
    Choice, // one of the row's Choices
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
    // The words a Choice takes, the default first.
    QStringList Choices {};
};

// The bounds of the Integer options.
constexpr int kMostIoThreads = 64;
constexpr int kMostLimit = 2147483647;

// Every row, in the order --help lists them.
const QList<Row>& Rows();
// The row of that long name; nullptr for none.
const Row* Find(const QString& name);

// One value of an option, with where it was given: "--bind" or "FILE:LINE" of the options file.
struct Value {
    QString Text;
    QString Where;
};

// The Integer option of that name from its values: each one checked (decimal digits only, within
// the row's bounds), the last one counted; number is left as it was when none is given. False,
// with error as "WHERE: 'TEXT' is not a positive whole number" (or "... a whole number from 1 to
// 64"), for the first one that is wrong.
bool ReadInteger(const QString& name, const std::vector<Value>& values, int& number,
                 QString* error);

// The Choice option of that name from its values, the last one counted; word is left as it was
// when none is given. False, with error as "WHERE: 'TEXT' is not one of text, json", for the
// first one that is wrong.
bool ReadChoice(const QString& name, const std::vector<Value>& values, QString& word,
                QString* error);

} // namespace SettingsTable
