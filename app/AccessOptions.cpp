#include "app/AccessOptions.h"

#include "app/OptionFile.h"
#include "app/SettingsTable.h"

namespace {

// Long names without dashes, used both to declare an option and to look up its values, so the two
// cannot drift apart.
const QString kBind = QStringLiteral("bind");
const QString kAllow = QStringLiteral("allow");
const QString kDeny = QStringLiteral("deny");
const QString kAllowFile = QStringLiteral("allow-file");
const QString kDenyFile = QStringLiteral("deny-file");
const QString kMaxClients = QStringLiteral("max-clients");
const QString kMaxPerAddress = QStringLiteral("max-per-address");
const QString kMaxRate = QStringLiteral("max-rate");

// Sets error to "where: message" and gives false, for a one-line return.
bool Fail(QString* error, const QString& where, const QString& message)
{
    *error = where + QStringLiteral(": ") + message;
    return false;
}

bool ReadBind(const AccessOptions::Values& values, std::vector<PeerAddress>& bind, QString* error)
{
    // Every value adds an address, repeats included; with none given, bind stays empty.
    for (const AccessOptions::Value& value : values(kBind)) {
        const std::optional<PeerAddress> address = PeerAddress::Parse(value.Text);
        if (!address)
            return Fail(error, value.Where,
                        QStringLiteral("'%1' is not an IPv4 or IPv6 address").arg(value.Text));
        bind.push_back(*address);
    }
    return true;
}

// Each rule through add; a bad one names where it was given.
bool AddRule(const QString& text, const QString& where,
             const std::function<void(const AccessRule&)>& add, QString* error)
{
    QString why;
    const std::optional<AccessRule> rule = AccessRule::Parse(text, &why);
    if (!rule)
        return Fail(error, where, why);
    add(*rule);
    return true;
}

// One rule a line; blank lines and # comments, whole lines or after a rule, left out (no rule
// contains a #). An allow file without a rule is refused when emptyIsError: an allow list
// with no rule admits everyone, so an emptied file would widen what it was meant to narrow.
bool AddRuleFile(const AccessOptions::Value& file, bool emptyIsError,
                 const std::function<void(const AccessRule&)>& add, QString* error)
{
    QString reason;
    const std::optional<QByteArray> text = OptionFile::Read(file.Text, &reason);
    if (!text)
        return Fail(error, file.Where,
                    QStringLiteral("cannot read '%1': %2").arg(file.Text, reason));
    const QList<QByteArray> lines = text->split('\n');
    int rules = 0;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const QString line = QString::fromUtf8(lines[index]).section(u'#', 0, 0).trimmed();
        if (line.isEmpty())
            continue;
        if (!AddRule(line, QStringLiteral("%1:%2").arg(file.Text).arg(index + 1), add, error))
            return false;
        ++rules;
    }
    return rules > 0 || !emptyIsError
        || Fail(error, file.Where, QStringLiteral("no rule in '%1'").arg(file.Text));
}

bool ReadRules(const AccessOptions::Values& values, AccessList& rules, QString* error)
{
    const auto allow = [&](const AccessRule& rule) { rules.Allow(rule); };
    const auto deny = [&](const AccessRule& rule) { rules.Deny(rule); };
    for (const AccessOptions::Value& value : values(kAllow))
        if (!AddRule(value.Text, value.Where, allow, error))
            return false;
    for (const AccessOptions::Value& value : values(kDeny))
        if (!AddRule(value.Text, value.Where, deny, error))
            return false;
    for (const AccessOptions::Value& value : values(kAllowFile))
        if (!AddRuleFile(value, true, allow, error))
            return false;
    for (const AccessOptions::Value& value : values(kDenyFile))
        if (!AddRuleFile(value, false, deny, error))
            return false;
    return true;
}

} // namespace

namespace AccessOptions {

std::optional<Settings> Read(const Values& values, QString* error)
{
    Settings settings;
    AccessPolicy& policy = settings.Policy;
    if (!ReadBind(values, settings.Bind, error) || !ReadRules(values, policy.Rules, error)
        || !SettingsTable::ReadInteger(kMaxClients, values(kMaxClients), policy.MaxClients, error)
        || !SettingsTable::ReadInteger(kMaxPerAddress, values(kMaxPerAddress), policy.MaxPerAddress,
                                       error)
        || !SettingsTable::ReadInteger(kMaxRate, values(kMaxRate), policy.MaxRate, error))
        return std::nullopt;
    return settings;
}

} // namespace AccessOptions
