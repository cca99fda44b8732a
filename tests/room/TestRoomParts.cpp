// The room's parts that need no Redis: the redis:// URL, the envelope a line travels in, the
// waits between tries to link and the sequence numbers' verdicts. The room itself is tested
// against a real redis-server by tests/scripts/room.py.
#include "room/Backoff.h"
#include "room/Envelope.h"
#include "room/RedisUrl.h"
#include "room/SequenceGaps.h"

#include <QTest>

#include <vector>

namespace {

// A URL refused: the mistake says what is wrong and does not repeat a secret put in the URL.
template <typename Parsed> void CheckRefused(const Parsed& parsed, const QString& words)
{
    // QVERIFY leaves only this helper when it fails, so std::get below never meets the other
    // alternative, but the calling test goes on to its next statement.
    QVERIFY(std::holds_alternative<QString>(parsed));
    const QString& mistake = std::get<QString>(parsed);
    QVERIFY2(mistake.contains(words), qPrintable(mistake));
    // Checked for every refused URL, though it can only fail for the rows that carry this word as
    // their password. A new row with a password should use the same word, or the check passes
    // without testing anything.
    QVERIFY2(!mistake.contains(QStringLiteral("s3cret")), qPrintable(mistake));
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and "_data" at its end.
// Each test builds its own objects, so none depends on another having run before it.
class TestRoomParts : public QObject {
    Q_OBJECT

private slots:
    void readsUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QString>("text");
        QTest::newRow("host only") << "redis://127.0.0.1" << QByteArray("127.0.0.1") << 6379
                                   << QByteArray("vornel") << "127.0.0.1:6379/vornel";
        QTest::newRow("port") << "redis://10.1.2.3:7000" << QByteArray("10.1.2.3") << 7000
                              << QByteArray("vornel") << "10.1.2.3:7000/vornel";
        QTest::newRow("channel") << "redis://cache.example:6380/site-a.chat"
                                 << QByteArray("cache.example") << 6380 << QByteArray("site-a.chat")
                                 << "cache.example:6380/site-a.chat";
        // A slash with nothing after it counts as no channel given, so the default is used instead
        // of an empty channel name.
        QTest::newRow("empty channel") << "redis://host/" << QByteArray("host") << 6379
                                       << QByteArray("vornel") << "host:6379/vornel";
        // The brackets are part of the URL's form and not of the host: Host holds the bare
        // address, and Text() puts them back so that the port's colon can be told from the
        // address's own.
        QTest::newRow("ipv6") << "redis://[::1]:6390/x" << QByteArray("::1") << 6390
                              << QByteArray("x") << "[::1]:6390/x";
        // The upper limit itself is taken. Its neighbour 65536 is among the refused URLs, so the
        // two rows together pin the limit.
        QTest::newRow("largest port") << "redis://h:65535" << QByteArray("h") << 65535
                                      << QByteArray("vornel") << "h:65535/vornel";
    }
    void readsUrls()
    {
        QFETCH(QString, url);
        const auto parsed = ParseRedisUrl(url);
        // QFAIL returns from the test, so the std::get below is reached only when the URL was
        // read.
        if (const QString* mistake = std::get_if<QString>(&parsed))
            QFAIL(qPrintable(*mistake));
        const RedisAddress& address = std::get<RedisAddress>(parsed);
        QTEST(address.Host, "host");
        QTEST(address.Port, "port");
        QTEST(address.Channel, "channel");
        QTEST(address.Text(), "text");
    }

    // The words column is a part of the mistake that must appear in it, not the whole text. It
    // tells the kinds of refusal apart: a wrong scheme, a wrong form, a port out of range, or a
    // user or password given.
    void refusesWhatIsNoRoomUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("words");
        QTest::newRow("other scheme") << "http://h:6379"
                                      << "is not a redis:// URL";
        QTest::newRow("no scheme") << "h:6379"
                                   << "is not a redis:// URL";
        QTest::newRow("no host") << "redis://"
                                 << "redis://HOST[:PORT][/CHANNEL]";
        QTest::newRow("port only") << "redis://:6379"
                                   << "redis://HOST[:PORT][/CHANNEL]";
        // A port that is a number but lies outside 1 to 65535 gets a mistake of its own, while
        // "63x9" below is answered with the URL's form, since it is no number at all.
        QTest::newRow("port zero") << "redis://h:0"
                                   << "the port must be 1 to 65535";
        QTest::newRow("port too big") << "redis://h:65536"
                                      << "the port must be 1 to 65535";
        QTest::newRow("port not a number") << "redis://h:63x9"
                                           << "redis://HOST[:PORT][/CHANNEL]";
        QTest::newRow("space in channel") << "redis://h/a b"
                                          << "redis://HOST[:PORT][/CHANNEL]";
        QTest::newRow("query") << "redis://h?db=1"
                               << "redis://HOST[:PORT][/CHANNEL]";
        // The user part is empty here and only a password is given, which is refused just as the
        // full pair in the next row is.
        QTest::newRow("password") << "redis://:s3cret@h"
                                  << "takes no user or password";
        QTest::newRow("user and password") << "redis://u:s3cret@h"
                                           << "takes no user or password";
        const QString form = QStringLiteral("/MASTER[/CHANNEL]");
        QTest::newRow("sentinels, no master") << "redis-sentinel://h" << form;
        // The empty master between the two slashes is refused: "c" must not move up from the
        // channel's place into the master's.
        QTest::newRow("sentinels, empty master") << "redis-sentinel://h//c" << form;
        QTest::newRow("sentinels, no sentinel") << "redis-sentinel:///m" << form;
        // One empty entry between commas refuses the whole list, instead of being skipped and
        // leaving the sentinels a and b.
        QTest::newRow("sentinels, empty sentinel") << "redis-sentinel://a,,b/m" << form;
        // The bad port stands at the second sentinel, so a reader that checked only the first one
        // would fail here.
        QTest::newRow("sentinels, port zero") << "redis-sentinel://a,b:0/m"
                                              << "the port must be 1 to 65535";
        QTest::newRow("sentinels, space in channel") << "redis-sentinel://a/m/x y" << form;
        QTest::newRow("sentinels, password") << "redis-sentinel://:s3cret@a/m"
                                             << "takes no user or password";
    }
    // Through the room's reader, and a redis:// URL through Redis's own too.
    void refusesWhatIsNoRoomUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, words);
        CheckRefused(ParseRoomUrl(url), words);
        // Sentinel URLs are left out here because their expected words describe the sentinel form,
        // which only the room's reader knows. The other rows must be refused by both readers with
        // the same words.
        if (!url.startsWith(u"redis-sentinel:"))
            CheckRefused(ParseRedisUrl(url), words);
    }

    void readsSentinelUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("sentinels");
        QTest::addColumn<QByteArray>("master");
        QTest::addColumn<QByteArray>("channel");
        QTest::newRow("one, default port and channel")
            << "redis-sentinel://10.0.0.1/room" << QStringList {"10.0.0.1:26379"}
            << QByteArray("room") << QByteArray("vornel");
        // The default port is filled in for each entry by itself: only the second of the three
        // lacks one. The order of the list is kept, since the lists are compared element by
        // element.
        QTest::newRow("three, ports, channel")
            << "redis-sentinel://a:1,b.example,[::1]:26380/mymaster/site.chat"
            << QStringList {"a:1", "b.example:26379", "[::1]:26380"} << QByteArray("mymaster")
            << QByteArray("site.chat");
        QTest::newRow("empty channel") << "redis-sentinel://h/m/" << QStringList {"h:26379"}
                                       << QByteArray("m") << QByteArray("vornel");
    }
    void readsSentinelUrls()
    {
        QFETCH(QString, url);
        const auto parsed = ParseRoomUrl(url);
        if (const QString* mistake = std::get_if<QString>(&parsed))
            QFAIL(qPrintable(*mistake));
        const RoomAddress& address = std::get<RoomAddress>(parsed);
        QVERIFY(address.ThroughSentinels());
        // The endpoints are compared by their texts, so one list of strings covers host, port and
        // the brackets of an IPv6 address together.
        QStringList sentinels;
        for (const RedisEndpoint& sentinel : address.Sentinels)
            sentinels.append(sentinel.Text());
        QTEST(sentinels, "sentinels");
        QTEST(address.Master, "master");
        QTEST(address.Redis.Channel, "channel");
        // A redis:// URL is read as ever, with no sentinels.
        const auto direct = ParseRoomUrl(QStringLiteral("redis://h:7000/c"));
        QVERIFY(std::holds_alternative<RoomAddress>(direct));
        QVERIFY(!std::get<RoomAddress>(direct).ThroughSentinels());
        QCOMPARE(std::get<RoomAddress>(direct).Text(), QStringLiteral("h:7000/c"));
    }

    // Any byte changed, the key another or the signature missing: not taken.
    void signedEnvelopeTakesNothingChanged_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("key");
        const QByteArray key(32, 'k');
        const Envelope sent {0x0123456789abcdefULL, 42, "127.0.0.1: hello\n"};
        // The one good payload that the rows below are made from. Each bad row differs from it, or
        // from its key, in a single respect, so a failing row names the check that let it through.
        const QByteArray good = sent.Encode(key);
        QTest::newRow("as signed") << good << key;
        // Flips the lowest bit, which changes the byte whatever its value and leaves the length as
        // it was, so only the signature or the header's own check can tell.
        const auto flipped = [&good](int at) {
            QByteArray changed = good;
            changed[at] = char(changed[at] ^ 1);
            return changed;
        };
        QTest::newRow("version") << flipped(1) << key;
        QTest::newRow("relay") << flipped(5) << key;
        QTest::newRow("sequence") << flipped(17) << key;
        QTest::newRow("line") << flipped(Envelope::kHeaderSize + 3) << key;
        QTest::newRow("signature") << flipped(int(good.size()) - 1) << key;
        QTest::newRow("cut") << good.left(good.size() - 1) << key;
        // The payload keeps its full length with another last byte, so a check of the length alone
        // would not refuse it.
        QTest::newRow("line moved into the signature") << good.left(good.size() - 1) + "\n" << key;
        QTest::newRow("another key") << good << QByteArray(32, 'K');
        // The key read with starts with the 32 bytes signed with and has one more. A reader that
        // looked only at the first 32 would take the payload.
        QTest::newRow("a longer key") << good << key + "k";
        // This row and the next cover both mixtures of signed and unsigned: a reader with a key
        // takes no unsigned payload, and a reader without one does not pass a signature off as
        // part of the line.
        QTest::newRow("not signed") << sent.Encode() << key;
        QTest::newRow("signed, read without a key") << good << QByteArray();
    }
    void signedEnvelopeTakesNothingChanged()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, key);
        const std::optional<Envelope> got = Envelope::Decode(payload, key);
        // The row's tag decides what is expected, so renaming "as signed" here or in the data
        // turns the good payload into one that should be refused.
        if (QByteArrayView(QTest::currentDataTag()) != "as signed") {
            QVERIFY(!got);
            return;
        }
        QVERIFY(got);
        QCOMPARE(payload.size(),
                 Envelope::kHeaderSize + got->Line.size() + Envelope::kSignatureSize);
        QCOMPARE(got->Relay, 0x0123456789abcdefULL);
        QCOMPARE(got->Sequence, std::uint64_t(42));
        QCOMPARE(got->Line, QByteArray("127.0.0.1: hello\n"));
    }

    // Signed numbers come from relays alone: anything not past the last one is a replay.
    void signedSequenceNumbersRefuseReplays()
    {
        struct Step {
            std::uint64_t relay;
            std::uint64_t sequence;
            bool fresh;
            std::uint64_t missed;
        };
        // The order matters, since each step is judged against those before it. Missed is the
        // number less the last one less one: 15 after 11 skips 12, 13 and 14, so 3. The last step
        // jumps twice kFarthestJump and still counts as a gap, where Note would see a restart.
        const Step steps[] = {
            {1, 10, true, 0}, // the first is no gap
            {1, 11, true, 0},
            {1, 11, false, 0}, // the last, again
            {1, 3, false, 0}, // far behind: no restart, since relays do not renumber
            {2, 5, true, 0}, // relays apart
            {1, 15, true, 3},
            {1, 14, false, 0}, // a number skipped is not taken later either
            {1, 15 + 2 * SequenceGaps::kFarthestJump, true, 2 * SequenceGaps::kFarthestJump - 1},
        };
        SequenceGaps gaps;
        for (const Step& step : steps) {
            const SequenceGaps::Verdict verdict = gaps.NoteSigned(step.relay, step.sequence);
            // Names the failing step as relay/sequence, such as "1/15", since all steps share the
            // same checks.
            const QByteArray where
                = QByteArray::number(step.relay) + "/" + QByteArray::number(step.sequence);
            QVERIFY2(verdict.Fresh == step.fresh, where);
            QVERIFY2(verdict.Missed == step.missed, where);
            QVERIFY2(!verdict.Restarted, where);
        }
    }

    void envelopeKeepsEveryByte_data()
    {
        QTest::addColumn<QByteArray>("line");
        QByteArray everyByte;
        for (int byte = 0; byte < 256; ++byte)
            everyByte.append(char(byte));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("127.0.0.1: hello\r\n");
        // The length is passed because the text would otherwise end at its first zero byte and the
        // row would be the same as the empty one.
        QTest::newRow("zero bytes and 0xff") << QByteArray("\0\0\xff\xfe\0", 5);
        QTest::newRow("every byte") << everyByte;
        // The line is itself a whole payload. Decoding must take off the outer header only and
        // hand back the inner one untouched.
        QTest::newRow("looks like a header") << Envelope {7, 8, "x"}.Encode();
    }
    void envelopeKeepsEveryByte()
    {
        QFETCH(QByteArray, line);
        // The bytes within each number all differ, so one swapped or dropped shows. The sequence
        // also has its highest bit set, which would show a mistake with signs.
        const Envelope sent {0x0123456789abcdefULL, 0xfedcba9876543210ULL, line};
        const QByteArray payload = sent.Encode();
        // Without a key nothing follows the line, so the payload is exactly header and line.
        QCOMPARE(payload.size(), Envelope::kHeaderSize + line.size());
        const std::optional<Envelope> got = Envelope::Decode(payload);
        QVERIFY(got);
        QCOMPARE(got->Relay, sent.Relay);
        QCOMPARE(got->Sequence, sent.Sequence);
        QCOMPARE(got->Line, line);
    }

    void envelopeRefusesForeignMessages_data()
    {
        QTest::addColumn<QByteArray>("payload");
        const QByteArray good = Envelope {1, 2, "line"}.Encode();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("plain text") << QByteArray("hello from redis-cli, long enough");
        // One byte short of a header. A whole header with an empty line after it is valid, as the
        // "empty" row of envelopeKeepsEveryByte shows, so this is the exact limit.
        QTest::newRow("header cut") << good.left(Envelope::kHeaderSize - 1);
        // QByteArray::replace changes the array it is called on, so each row works on a copy and
        // "good" stays good for the next.
        QTest::newRow("other version") << QByteArray(good).replace(1, 1, "\x02");
        QTest::newRow("other mark") << QByteArray(good).replace(0, 1, "W");
    }
    void envelopeRefusesForeignMessages()
    {
        QFETCH(QByteArray, payload);
        QVERIFY(!Envelope::Decode(payload));
    }

    // The steps 0.1 s doubling to 5 s; the wait is drawn between half the step and the step.
    void backoffGrowsToItsMostWithJitter_data()
    {
        // The wait is half the step plus random times the other half, cut to whole milliseconds.
        // With 0.5 the first step of 100 gives 50 + 25 = 75; with 0.999999 it gives 99.99995, so
        // 99. The seventh step would be 6400 and is held at 5000, as is the eighth.
        QTest::addColumn<double>("random");
        QTest::addColumn<std::vector<int>>("waits");
        QTest::newRow("least") << 0.0
                               << std::vector<int> {50, 100, 200, 400, 800, 1600, 2500, 2500};
        QTest::newRow("middle") << 0.5
                                << std::vector<int> {75, 150, 300, 600, 1200, 2400, 3750, 3750};
        QTest::newRow("most") << 0.999999
                              << std::vector<int> {99, 199, 399, 799, 1599, 3199, 4999, 4999};
    }
    void backoffGrowsToItsMostWithJitter()
    {
        QFETCH(double, random);
        QFETCH(std::vector<int>, waits);
        Backoff backoff([random] { return random; });
        for (const int wait : waits)
            QCOMPARE(int(backoff.Next().count()), wait);
        // After a reset the next wait comes from the first step again, not from the longest, which
        // the eight calls above had reached.
        backoff.Reset();
        QCOMPARE(int(backoff.Next().count()), waits.front());
    }

    void backoffDrawsWithinItsBounds()
    {
        // Uses the default source of random numbers, so only the outer bounds can be checked: half
        // the first step below and the longest step above.
        Backoff backoff;
        for (int i = 0; i < 1000; ++i) {
            const auto wait = backoff.Next();
            QVERIFY(wait >= Backoff::kFirst / 2);
            QVERIFY(wait <= Backoff::kMost);
        }
    }

    void sequenceNumbersTellGapsAndRepeats()
    {
        // The largest number there is: a step after it cannot be ahead, so a counter that simply
        // followed it would treat every later line as old.
        constexpr std::uint64_t kLast = ~std::uint64_t(0);
        struct Step {
            std::uint64_t relay;
            std::uint64_t sequence;
            const char* line;
            bool fresh;
            std::uint64_t missed;
            bool restarted;
        };
        // Each relay reports a restart only once: relay 1 at kLast and relay 2 at its step back to
        // 1. The farthest gap runs from 19 to 19 + kFarthestJump and misses kFarthestJump - 1
        // numbers. The next step is kFarthestJump + 1 further on, one too many, so it counts no
        // gap.
        const Step steps[] = {
            // The first line of a relay is no gap, wherever it starts.
            {1, 10, "a", true, 0, false},
            {1, 11, "b", true, 0, false},
            {2, 1, "x", true, 0, false}, // relays are counted apart
            {1, 15, "c", true, 3, false}, // 12, 13 and 14 missed
            {1, 15, "c", false, 0, false}, // delivered already
            {1, 11, "b", false, 0, false}, // delivered already, older than the last
            // A number taken already, with another line: it was not delivered, so it is.
            {1, 16, "forged", true, 0, false},
            {1, 16, "d", true, 0, false},
            {1, 17, "e", true, 0, false},
            // Far ahead: numbered anew, said once, no gap counted, and no later line hidden.
            {1, kLast, "forged", true, 0, true},
            {1, 18, "f", true, 0, false}, // behind: anew again, said before
            {1, 19, "g", true, 0, false},
            {1, 19 + SequenceGaps::kFarthestJump, "h", true, SequenceGaps::kFarthestJump - 1,
             false}, // the farthest a relay gets: a gap
            {1, 20 + 2 * SequenceGaps::kFarthestJump, "i", true, 0, false}, // one past it: none
            {2, 2, "y", true, 0, false},
            {2, 1, "z", true, 0, true}, // backwards, with a line never delivered
            {2, 2, "y", false, 0, false}, // still known as delivered
        };
        SequenceGaps gaps;
        for (const Step& step : steps) {
            const SequenceGaps::Verdict verdict = gaps.Note(step.relay, step.sequence, step.line);
            // The line belongs in the name of the step, since 1/16 occurs twice with different
            // lines.
            const QByteArray where = QByteArray::number(step.relay) + "/"
                + QByteArray::number(step.sequence) + " " + step.line;
            QVERIFY2(verdict.Fresh == step.fresh, where);
            QVERIFY2(verdict.Missed == step.missed, where);
            QVERIFY2(verdict.Restarted == step.restarted, where);
        }
    }

    // The longest line a relay can send: the longest address text, ": " and 255 bytes.
    void longestLineFitsTheLongestAddress()
    {
        // The address takes 45 characters, the percent sign one and the zone 15, the longest
        // interface name Linux allows: 61 in all. With ": " and 255 bytes the line comes to 318.
        const QString longest
            = QStringLiteral("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%") + QString(15, u'i');
        QCOMPARE(longest.size(), Envelope::kLongestAddress);
        QCOMPARE(Envelope::kLongestLine, longest.size() + 2 + 255);
    }
};

// Runs with a QCoreApplication only, so the test needs no display.
QTEST_GUILESS_MAIN(TestRoomParts)
#include "TestRoomParts.moc"
