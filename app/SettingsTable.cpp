/*
 * Holds the program's options as data and checks values against it. MakeRows builds the list, Rows
 * keeps the one copy, and Find looks a row up by name. ReadInteger and ReadChoice take their
 * bounds or words from the row found, so changing a limit or a choice in the table changes the
 * check as well. Both go through the values in order, stop at the first wrong one and otherwise
 * leave the last one in the caller's variable.
 */
#include "app/SettingsTable.h"

#include "network/ServerSettings.h"

#include <QRegularExpression>

namespace SettingsTable {

namespace {

// Rows are filled by position, in the order of Row's members: after the kind come List, Least,
// Most, Sources, Reloadable and Choices. A row that sets a late member has to spell out those
// before it, which is why log-format writes false, 0, 0 ahead of its sources. A row that stops
// after its help is a Switch. A new member belongs at the end of Row, or the values here shift.
QList<Row> MakeRows()
{
    const QString file = QStringLiteral("FILE");
    const QString number = QStringLiteral("N");
    const QString rule = QStringLiteral("RULE");
    // A reload may change whom the relay admits and the certificate it shows, not where it
    // listens or how it runs.
    constexpr bool reloadable = true;
    // The upper bound of io-threads comes from kMostIoThreads in both help and check, but its
    // lower bound, 1, is written twice and must be changed in both places. A row without
    // reloadable is one that SettingsReload reports as needing a restart when its value differs
    // from the one at start.
    return {
        {QStringLiteral("port"), QStringLiteral("TEXT"),
         QStringLiteral("Puts TEXT in the port field in place of its default."), Kind::Text},
        {QStringLiteral("listen"), {}, QStringLiteral("Presses Start once the window is shown.")},
        {QStringLiteral("log"), {}, QStringLiteral("Writes a line per event to standard output.")},
        {QStringLiteral("log-format"),
         QStringLiteral("FORMAT"),
         QStringLiteral("Writes the log as text (the default) or as json: one JSON object a "
                        "line."),
         Kind::Choice,
         false,
         0,
         0,
         kCommandLine | kConfigFile,
         reloadable,
         {QStringLiteral("text"), QStringLiteral("json")}},
        {QStringLiteral("log-contents"),
         QStringLiteral("ANSWER"),
         QStringLiteral("Whether the log holds what clients send (yes, the default) or only "
                        "its size (no)."),
         Kind::Choice,
         false,
         0,
         0,
         kCommandLine | kConfigFile,
         reloadable,
         {QStringLiteral("yes"), QStringLiteral("no")}},
        {QStringLiteral("log-file"), file,
         QStringLiteral("Appends the log to FILE in place of standard output, and opens it "
                        "again on SIGUSR1."),
         Kind::File},
        {QStringLiteral("headless"),
         {},
         QStringLiteral("Runs with no window and no display: listens at once, logs as --log "
                        "does, and exits with status 2 if it cannot listen.")},
        {QStringLiteral("io-threads"), number,
         QStringLiteral("Writes to the clients from N threads, and runs TLS handshakes on "
                        "them, %1 to %2 (1: the window's thread alone; the default: the number "
                        "of cores, at most %3).")
             .arg(1)
             .arg(kMostIoThreads)
             .arg(ServerSettings::kMostIoThreadsByDefault),
         Kind::Integer, false, 1, kMostIoThreads},
        {QStringLiteral("tls-cert"), file,
         QStringLiteral("Speaks TLS only, with this PEM certificate (and its chain); needs "
                        "--tls-key."),
         Kind::File, false, 0, 0, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("tls-key"), file,
         QStringLiteral("The PEM private key of the --tls-cert certificate."), Kind::File, false, 0,
         0, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("tls-client-ca"), file,
         QStringLiteral("Admits only TLS clients whose certificate chains to this PEM CA."),
         Kind::File, false, 0, 0, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("tls-no-resumption"),
         {},
         QStringLiteral("Gives TLS clients no session tickets: every handshake is a full one.")},
        {QStringLiteral("web-port"), QStringLiteral("PORT"),
         QStringLiteral("Serves browser clients on PORT too, on the same addresses: the page at "
                        "http://HOST:PORT/ and its WebSocket into the relay (HTTPS and WSS with "
                        "--tls-cert)."),
         Kind::Integer, false, 1, 65535},
        {QStringLiteral("web-origin"), QStringLiteral("ORIGIN"),
         QStringLiteral("Lets pages of ORIGIN (scheme://host[:port]) open the WebSocket too "
                        "(repeatable); the page's own origin always may."),
         Kind::Text, true},
        {QStringLiteral("redis"), QStringLiteral("URL"),
         QStringLiteral("Joins the room of relays on that Redis server and channel "
                        "(redis://HOST[:PORT][/CHANNEL]; port 6379, channel vornel), or on the "
                        "master that sentinels name (redis-sentinel://, each sentinel's "
                        "HOST[:PORT], comma-separated, then /MASTER[/CHANNEL]; port 26379)."),
         Kind::Url},
        {QStringLiteral("redis-password-file"), file,
         QStringLiteral("Reads the Redis password from FILE (else from VORNEL_REDIS_PASSWORD)."),
         Kind::File},
        {QStringLiteral("redis-sentinel-password-file"), file,
         QStringLiteral("Reads the sentinels' password from FILE (else from "
                        "VORNEL_REDIS_SENTINEL_PASSWORD)."),
         Kind::File},
        {QStringLiteral("room-key-file"), file,
         QStringLiteral("Signs the room's envelopes with the key in FILE (32 to 1024 bytes, "
                        "readable by its owner alone) and drops those not signed with it."),
         Kind::File},
        {QStringLiteral("bind"), QStringLiteral("ADDRESS"),
         QStringLiteral(
             "Listens on ADDRESS only (repeatable): an IPv4 or IPv6 literal; :: is every "
             "IPv6 and IPv4 interface. Without it: every IPv4 interface."),
         Kind::Address, true},
        {QStringLiteral("allow"), rule,
         QStringLiteral("Admits only clients matching an allow rule (repeatable): an address or "
                        "ADDRESS/PREFIX-LENGTH."),
         Kind::Rule, true, 0, 0, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("deny"), rule,
         QStringLiteral("Refuses clients matching RULE (repeatable)."), Kind::Rule, true, 0, 0,
         kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("allow-file"), file,
         QStringLiteral("Allow rules from FILE, one a line; # starts a comment."), Kind::File, true,
         0, 0, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("deny-file"), file,
         QStringLiteral("Deny rules from FILE, one a line; # starts a comment."), Kind::File, true,
         0, 0, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("max-clients"), number,
         QStringLiteral("Refuses clients beyond N open connections."), Kind::Integer, false, 1,
         kMostLimit, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("max-per-address"), number,
         QStringLiteral("Refuses clients beyond N open connections from one address."),
         Kind::Integer, false, 1, kMostLimit, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("max-rate"), number,
         QStringLiteral("Reads a connection at most N times a second (in bursts of up to N); "
                        "a faster sender waits, nothing is dropped."),
         Kind::Integer, false, 1, kMostLimit, kCommandLine | kConfigFile, reloadable},
        {QStringLiteral("metrics"), QStringLiteral("ADDRESS:PORT"),
         QStringLiteral("Serves the relay's figures for Prometheus at "
                        "http://ADDRESS:PORT/metrics ([ADDRESS]:PORT for IPv6); the access "
                        "rules apply there too."),
         Kind::Endpoint},
        // The options file names the options of the program, not itself.
        {QStringLiteral("config"), file,
         QStringLiteral("Reads options from FILE, one 'name = value' a line, in place "
                        "of vornel-server.conf in ~/.config/vornel-server/. The command "
                        "line wins over the file."),
         Kind::File, false, 0, 0, kCommandLine},
    };
}

} // namespace

const QList<Row>& Rows()
{
    // Built at the first call, once even if several threads arrive together, and so ready for
    // other static objects that ask early. The list never changes afterwards, which keeps the
    // pointers that Find gives valid until the program's statics are destroyed.
    static const QList<Row> rows = MakeRows();
    return rows;
}

// The name is matched exactly, case included and without dashes: "port" is found, "--port" is not.
// With two rows of one name the first would hide the second.
const Row* Find(const QString& name)
{
    // Taken by reference, because the address returned must be that of the row in the list, not of
    // a copy that ends with the loop.
    for (const Row& row : Rows())
        if (row.Name == name)
            return &row;
    return nullptr;
}

// On false, number may already hold an earlier good value: "8" then "x" leaves 8. A caller must
// therefore not use it after a failure. error is written only then, and must not be null.
bool ReadInteger(const QString& name, const std::vector<Value>& values, int& number, QString* error)
{
    // toInt alone would also take a sign or surrounding spaces, such as "+5" or " 5"; the pattern
    // refuses them.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const Row* row = Find(name);
    // Checked in debug builds only, so the caller must pass the name of an Integer row.
    Q_ASSERT(row && row->Type == Kind::Integer);
    for (const Value& value : values) {
        bool fits = false;
        // Leading zeros do not make a number octal: "010" is 10. Past the range of int, as with
        // "2147483648", fits comes back false, although the text is all digits.
        const int read = value.Text.toInt(&fits, 10);
        if (digits.match(value.Text).hasMatch() && fits && read >= row->Least
            && read <= row->Most) {
            // Goes on to the rest, so that a wrong value is reported even when a good one came
            // before it. For io-threads, "4" then "64" gives 64, while "4" then "65" fails on the
            // second.
            number = read;
            continue;
        }
        // Up to the largest int, a bound no one means: the words say "positive" only.
        *error = row->Most == kMostLimit
            ? QStringLiteral("%1: '%2' is not a positive whole number").arg(value.Where, value.Text)
            : QStringLiteral("%1: '%2' is not a whole number from %3 to %4")
                  .arg(value.Where, value.Text)
                  .arg(row->Least)
                  .arg(row->Most);
        return false;
    }
    return true;
}

// Does not fall back to the row's first word when values is empty: the caller puts the default in
// word beforehand. As in ReadInteger, word may have changed by the time a later value fails.
bool ReadChoice(const QString& name, const std::vector<Value>& values, QString& word,
                QString* error)
{
    const Row* row = Find(name);
    Q_ASSERT(row && row->Type == Kind::Choice);
    for (const Value& value : values) {
        // The comparison minds case, so "JSON" is refused where "json" is taken. The message fills
        // its three places in a single arg call, so a "%3" inside the user's text is shown as
        // typed.
        if (row->Choices.contains(value.Text)) {
            word = value.Text;
            continue;
        }
        *error = QStringLiteral("%1: '%2' is not one of %3")
                     .arg(value.Where, value.Text, row->Choices.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

} // namespace SettingsTable
