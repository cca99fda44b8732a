// The load generator's stream checks, fed hand-made streams: what a correct relay sends passes
// however TCP cuts it, and each kind of damage a broken relay could do is reported. And the
// knocks before a TLS load's probe: admitted only once every receiver has the last one.

#include "Admission.h"
#include "ClientAddresses.h"
#include "MessagePlan.h"
#include "PrefixedStreamCheck.h"
#include "RawStreamCheck.h"

#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

using namespace loadgen;

namespace {

enum class Format { Prefixed, Raw };

constexpr int kSenders = 3;
constexpr int kMessages = 6;
constexpr int kSize = 16;
// Two and a half messages, so a full read ends in the middle of a line. Two of the lengths in
// prefixedPieces() are exactly this, which tests that the limit itself is still allowed.
constexpr int kFragmentLimit = 40;
// A sender, so that the prefixed stream holds its own bytes and the raw one must not.
constexpr int kReceiver = 1;

// What a relay sent one receiver, piece by piece: in the prefixed format one read of one sender
// each, with its address prefix; in the raw format one message each.
struct Piece {
    // Used to find pieces and never sent: joined() leaves it out. Bytes that belong to no sender
    // of the plan carry kSenders here, so that pieceOf() does not take them for a real sender's.
    int sender;
    std::string prefix;
    std::string bytes;
};
using Pieces = std::vector<Piece>;

// The one plan that both the hand-made streams and the checks use, so that they agree on every
// expected byte. It is prepared once, on first use, and outlives the checks, which keep a
// reference to it.
const MessagePlan& plan()
{
    static const MessagePlan prepared = [] {
        MessagePlan p(kSenders, kSenders, kMessages, kSize);
        p.prepare();
        return p;
    }();
    return prepared;
}

// All that sender k writes, as one run of bytes. The expected failures count their byte positions
// in this stream, from 0 and without the address prefixes.
std::string senderStream(int k)
{
    std::string stream;
    for (int sequence = plan().first(k); sequence <= plan().last(k); ++sequence)
        plan().append(k, sequence, stream);
    return stream;
}

// Every sender's stream in reads of uneven lengths up to the fragment limit, the senders taking
// turns, with one empty read among them as a relay may send.
Pieces prefixedPieces()
{
    // Eight lengths against three senders: the two counts share no factor, so each sender meets
    // different lengths on its turns. Sender 0 gets 1, 23, 40, 40 and then its last 8 bytes. The
    // faults below rely on these cuts, so a change here moves the positions they expect.
    static const int kReads[] = {1, kFragmentLimit, 7, 23, kSize, 3, kFragmentLimit, 11};
    std::vector<std::string> left;
    for (int k = 0; k < kSenders; ++k)
        left.push_back(senderStream(k));
    Pieces pieces;
    // The break below ends the loop once every stream is used up; the bound of 1000 pieces only
    // keeps a mistake from running on forever.
    for (size_t turn = 0; pieces.size() < 1000; ++turn) {
        const int k = int(turn % kSenders);
        if (left[size_t(k)].empty()) {
            // One sender's empty stream is no reason to stop, as the streams differ in length:
            // sender 0 is through first and its later turns are skipped.
            if (std::all_of(left.begin(), left.end(), [](auto& s) { return s.empty(); }))
                break;
            continue;
        }
        const size_t n = std::min(left[size_t(k)].size(), size_t(kReads[turn % std::size(kReads)]));
        pieces.push_back({k, ClientAddress(k) + ": ", left[size_t(k)].substr(0, n)});
        left[size_t(k)].erase(0, n);
        // Turn 5 is sender 2's, so its empty read follows its 3-byte read. It adds a prefix with
        // nothing behind it and leaves the sender's stream unchanged.
        if (turn == 5)
            pieces.push_back({k, ClientAddress(k) + ": ", {}});
    }
    return pieces;
}

// Every other sender's messages, whole, the senders taking turns.
Pieces rawPieces()
{
    Pieces pieces;
    // Counting starts at 0 because sender 0's stream begins with message 0, while the others begin
    // at 1; first() and last() leave out what a sender does not have.
    for (int sequence = 0; sequence <= kMessages; ++sequence)
        for (int k = 0; k < kSenders; ++k)
            if (k != kReceiver && sequence >= plan().first(k) && sequence <= plan().last(k)) {
                std::string message;
                plan().append(k, sequence, message);
                pieces.push_back({k, {}, message});
            }
    return pieces;
}

Pieces goodPieces(Format format)
{
    return format == Format::Prefixed ? prefixedPieces() : rawPieces();
}

std::string joined(const Pieces& pieces)
{
    std::string stream;
    for (const Piece& piece : pieces)
        stream += piece.prefix + piece.bytes;
    return stream;
}

// What a check reported, in order.
struct Recorder final : StreamReport {
    QStringList failures;
    std::vector<std::pair<int, int>> finishedMessages;
    int wholeCount = 0;
    QList<int> receivers;

    void failed(int receiver, std::string text) override
    {
        receivers << receiver;
        failures << QString::fromStdString(text);
    }
    void finished(int stream, int sequence) override
    {
        finishedMessages.emplace_back(stream, sequence);
    }
    void whole(int receiver) override
    {
        receivers << receiver;
        ++wholeCount;
    }
};

// A new check for each run, since a check carries its position and its counts from one consume()
// to the next. Only the prefixed one takes a fragment limit.
std::unique_ptr<StreamCheck> makeCheck(Format format)
{
    if (format == Format::Prefixed)
        return std::make_unique<PrefixedStreamCheck>(plan(), kReceiver, kFragmentLimit);
    return std::make_unique<RawStreamCheck>(plan(), kReceiver);
}

// The stream handed over in chunks of the given lengths, taken in turn, then its end.
std::unique_ptr<StreamCheck> feed(Format format, const std::string& stream,
                                  const std::vector<size_t>& chunks, Recorder& recorder)
{
    auto check = makeCheck(format);
    for (size_t at = 0, turn = 0; at < stream.size(); ++turn) {
        // The last chunk is shortened to what is left. The chunk lengths must not be 0 throughout,
        // or the position would never move on.
        const size_t n = std::min(chunks[turn % chunks.size()], stream.size() - at);
        check->consume(stream.data() + at, n, recorder);
        at += n;
    }
    // Bytes missing from the end of a stream show only here, as until then more could still
    // arrive.
    check->end(recorder);
    return check;
}

// The ways to cut a stream, each run with every good stream and every fault. The first length
// exceeds any stream built here, so it hands over everything in one call; single bytes split every
// prefix and line at each possible place.
const std::vector<std::pair<const char*, std::vector<size_t>>>& chunkings()
{
    static const std::vector<std::pair<const char*, std::vector<size_t>>> all = {
        {"at once", {size_t(1) << 20}},
        {"one byte at a time", {1}},
        {"7 bytes", {7}},
        {"uneven", {3, 1, 64, 2, 17, 5, 255}},
    };
    return all;
}

const char* formatName(Format format)
{
    return format == Format::Prefixed ? "prefixed" : "raw";
}

// The index of the n-th piece of a sender (n counted from 0).
size_t pieceOf(const Pieces& pieces, int sender, int n)
{
    // Pieces of 0 or 1 byte are passed over, so that a fault has bytes to work on. In the prefixed
    // format sender 0's first read, of 1 byte, is thus not counted: piece 0 is bytes 1 to 23 and
    // piece 1 is bytes 24 to 63.
    for (size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].sender == sender && pieces[i].bytes.size() > 1 && n-- == 0)
            return i;
    // No such piece: the result is one past the end, which the faults use as an index unchecked.
    // They must ask only for pieces that exist.
    return pieces.size();
}

std::string messageOf(int k, int sequence)
{
    // A plan of its own, just wide enough for sender k and this sequence, since the faults also
    // want messages that plan() does not have, such as message 7 of sender 0 or message 1 of
    // client 7.
    MessagePlan wider(k + 1, k + 1, sequence, kSize);
    wider.prepare();
    std::string message;
    wider.append(k, sequence, message);
    return message;
}

void changeByte(std::string& bytes, size_t at)
{
    // Picks a letter that differs from the one there, so the byte does change whatever it was.
    bytes[at] = bytes[at] == 'a' ? 'b' : 'a';
}

using Fault = std::function<void(Pieces&)>;

// One kind of damage, done to the pieces of a good stream before they are joined. The expected
// text is compared as a prefix: where it ends inside an open quote, the bytes quoted after that
// point are left open.
struct FaultCase {
    const char* name;
    Format format;
    Fault fault;
    const char* expected; // the start of the first failure reported
};

// Positions follow from the cuts in prefixedPieces(). Sender 2's piece 1 is bytes 7 to 9 of its
// stream, so erasing its byte at index 2 gives a difference at byte 9. In the raw format a piece
// is a message: piece n of sender 0 is message n, and piece n of sender 2 is message n + 1.
const std::vector<FaultCase>& faultCases()
{
    static const auto P = Format::Prefixed;
    static const auto R = Format::Raw;
    static const std::vector<FaultCase> all = {
        {"a byte missing", P, [](Pieces& p) { p[pieceOf(p, 2, 1)].bytes.erase(2, 1); },
         "stream of 127.0.0.4 differs at byte 9, got \"x"},
        {"a byte missing", R, [](Pieces& p) { p[pieceOf(p, 2, 1)].bytes.erase(9, 1); },
         "a corrupt line of 15 bytes: \"aacaaactyinsxc\""},
        {"a line feed missing", P,
         [](Pieces& p) {
             // This piece starts at byte 24 of the stream, and the first line feed in it ends
             // message 1, at byte 31.
             std::string& bytes = p[pieceOf(p, 0, 1)].bytes;
             bytes.erase(bytes.find('\n'), 1);
         },
         "stream of 127.0.0.2 differs at byte 31, got \"a"},
        {"a line feed missing", R, [](Pieces& p) { p[pieceOf(p, 2, 1)].bytes.pop_back(); },
         "a corrupt line of 31 bytes: \"aacaaactydinsxcaaaaaadqvafkpuz\""},
        {"a byte changed", P, [](Pieces& p) { changeByte(p[pieceOf(p, 1, 1)].bytes, 5); },
         "stream of 127.0.0.3 differs at byte 45, got \"a"},
        {"a byte changed", R, [](Pieces& p) { changeByte(p[pieceOf(p, 0, 3)].bytes, 12); },
         "a corrupt line of 16 bytes: \"aaaaaadqvafkauz\""},
        {"a line of two senders' halves", R,
         [](Pieces& p) {
             // Both halves are genuine: the first 8 bytes of sender 0's message 3, then the last 8
             // of sender 2's message 4. The length stays 16, so only the content can give the line
             // away.
             std::string& bytes = p[pieceOf(p, 0, 3)].bytes;
             bytes.replace(8, 8, p[pieceOf(p, 2, 3)].bytes, 8, 8);
         },
         "a corrupt line of 16 bytes: \"aaaaaadquzejoty\""},
        {"a message its sender never sent", R,
         [](Pieces& p) {
             p.push_back({0, {}, messageOf(0, kMessages + 1)});
         },
         "a corrupt line of 16 bytes: \"aaaaaahinsxchmr\""},
        {"the last byte missing", P, [](Pieces& p) { p.back().bytes.pop_back(); },
         "stream of 127.0.0.3 ends at byte 95 of 96"},
        {"the last byte missing", R, [](Pieces& p) { p.back().bytes.pop_back(); },
         "a line cut off after 15 bytes: \"aacaaaglqvafkpu\""},
        {"a line repeated", P,
         [](Pieces& p) { p.insert(p.begin() + long(pieceOf(p, 0, 2)), p[pieceOf(p, 0, 2)]); },
         "stream of 127.0.0.2 differs at byte 104, got \"a"},
        {"a line repeated", R,
         [](Pieces& p) { p.insert(p.begin() + long(pieceOf(p, 0, 2)), p[pieceOf(p, 0, 2)]); },
         "message 2 of 127.0.0.2 after 2"},
        {"the last line repeated", P, [](Pieces& p) { p.push_back(p.back()); },
         "stream of 127.0.0.3 longer than what was sent at byte 96, got \"c"},
        {"a line from a client that sent nothing", P,
         [](Pieces& p) {
             p.insert(p.begin() + 4, {kSenders, ClientAddress(7) + ": ", "abc"});
         },
         "a line from an address that sent nothing: \"127.0.0.9\""},
        {"a line from a client that sent nothing", R,
         [](Pieces& p) {
             p.insert(p.begin() + 4, {kSenders, {}, messageOf(kSenders + 4, 1)});
         },
         "a corrupt line of 16 bytes: \"aahaaabrwbglqva\""},
        {"a line from no sender first", P,
         [](Pieces& p) {
             // Nothing precedes it, so there is no sender's stream the bytes could be taken to
             // continue.
             p.insert(p.begin(), {kSenders, {}, "hello\n"});
         },
         "no address prefix where one must start, got \"h\""},
        {"a line from no sender", P,
         [](Pieces& p) {
             // Index 4 is right behind sender 0's second read, which ends after byte 23. Without a
             // prefix of its own the line is read as more of that sender's stream, hence the
             // difference at byte 24.
             p.insert(p.begin() + 4, {kSenders, {}, "hello\n"});
         },
         "stream of 127.0.0.2 differs at byte 24, got \"h"},
        {"a line from no sender", R,
         [](Pieces& p) {
             p.insert(p.begin() + 4, {kSenders, {}, "hello, relay\n"});
         },
         "a corrupt line of 13 bytes: \"hello, relay\""},
        {"the receiver's own line", R,
         [](Pieces& p) {
             // Intact and in the plan, so it is no corrupt line: it is wrong only because a raw
             // relay does not send a client its own messages.
             p.insert(p.begin() + 4, {kReceiver, {}, messageOf(kReceiver, 1)});
         },
         "got its own message 1 back"},
        {"a line cut in the middle", P, [](Pieces& p) { p[pieceOf(p, 1, 1)].bytes.resize(4); },
         "stream of 127.0.0.3 differs at byte 44, got \"n"},
        {"a line cut in the middle", R, [](Pieces& p) { p[pieceOf(p, 2, 1)].bytes.resize(8); },
         "a corrupt line of 24 bytes: \"aacaaactaaaaaadqvafkpuz\""},
        {"the last line cut in the middle", P, [](Pieces& p) { p.back().bytes.resize(1); },
         "stream of 127.0.0.3 ends at byte 79 of 96"},
        {"the last line cut in the middle", R, [](Pieces& p) { p.back().bytes.resize(8); },
         "a line cut off after 8 bytes: \"aacaaagl\""},
        {"an address prefix cut in the middle", P,
         [](Pieces& p) { p[pieceOf(p, 1, 2)].prefix.resize(5); },
         "no address prefix where one must start, got \"127.0n\""},
        {"a line longer than a read may be", P,
         [](Pieces& p) {
             // Both indexes are taken before anything changes. The two reads have 40 bytes each
             // and follow one another in the stream, so the joined one holds correct bytes and
             // only its length of 80 breaks the limit of 40.
             const size_t first = pieceOf(p, 0, 1);
             const size_t second = pieceOf(p, 0, 2);
             p[first].bytes += p[second].bytes;
             p.erase(p.begin() + long(second));
         },
         "a fragment of 80 bytes from 127.0.0.2"},
        {"one sender's lines out of order", P,
         [](Pieces& p) { std::swap(p[pieceOf(p, 2, 1)], p[pieceOf(p, 2, 2)]); },
         "stream of 127.0.0.4 differs at byte 7, got \"c"},
        {"one sender's lines out of order", R,
         [](Pieces& p) { std::swap(p[pieceOf(p, 2, 1)], p[pieceOf(p, 2, 2)]); },
         "messages 2 to 2 of 127.0.0.4 missing"},
    };
    return all;
}

} // namespace

// Lets a Format be stored in a test data column and fetched again. The macro has to stand at
// global scope, outside the namespace above.
Q_DECLARE_METATYPE(Format)

class TestStreamCheck : public QObject {
    Q_OBJECT

private slots:
    void goodStreamPasses_data();
    void goodStreamPasses();
    void brokenStreamFails_data();
    void brokenStreamFails();
    void knocksAdmit_data();
    void knocksAdmit();
};

void TestStreamCheck::goodStreamPasses_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<std::vector<size_t>>("chunks");
    for (const Format format : {Format::Prefixed, Format::Raw})
        for (const auto& [name, chunks] : chunkings())
            QTest::addRow("%s, %s", formatName(format), name) << format << chunks;
}

// Every message arrives once and in its sender's order, and nothing is reported.
void TestStreamCheck::goodStreamPasses()
{
    QFETCH(Format, format);
    QFETCH(std::vector<size_t>, chunks);
    const Pieces pieces = goodPieces(format);
    Recorder recorder;
    const auto check = feed(format, joined(pieces), chunks, recorder);

    QCOMPARE(recorder.failures, QStringList());
    std::vector<std::pair<int, int>> expected;
    for (int k = 0; k < kSenders; ++k)
        for (int sequence = plan().first(k); sequence <= plan().last(k); ++sequence)
            if (format == Format::Prefixed || k != kReceiver)
                expected.emplace_back(k, sequence);
    auto got = recorder.finishedMessages;
    // Sorted by sender alone, and stably: messages of different senders may finish in any
    // interleaving, but within one sender the order of arrival is kept, so a message out of order
    // still fails the comparison.
    std::stable_sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; });
    QCOMPARE(got, expected);
    const bool prefixed = format == Format::Prefixed;
    QCOMPARE(recorder.wholeCount, prefixed ? 1 : 0);
    // Each piece went out behind its own prefix, the empty one included, so the prefixes read must
    // equal the pieces made, however the stream was cut.
    QCOMPARE(check->counts().fragments, prefixed ? int64_t(pieces.size()) : 0);
    QCOMPARE(check->counts().emptyFragments, prefixed ? 1 : 0);
    QCOMPARE(check->counts().longestFragment, prefixed ? kFragmentLimit : 0);
    // Prefixes do not count as verified bytes. The prefixed format has 7 + 6 + 6 messages, so 304
    // bytes; the raw one lacks the receiver's 6 and comes to 208.
    QCOMPARE(check->bytesVerified(), int64_t(expected.size()) * kSize);
}

void TestStreamCheck::brokenStreamFails_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<std::vector<size_t>>("chunks");
    // A row carries the fault's index, not the case itself, so the function and the expected text
    // need not pass through the data table.
    for (size_t f = 0; f < faultCases().size(); ++f)
        for (const auto& [name, chunks] : chunkings())
            QTest::addRow("%s, %s, %s", formatName(faultCases()[f].format), faultCases()[f].name,
                          name)
                << int(f) << chunks;
}

// The first failure names what is wrong, the same however the stream was cut.
void TestStreamCheck::brokenStreamFails()
{
    QFETCH(int, fault);
    QFETCH(std::vector<size_t>, chunks);
    const FaultCase& c = faultCases()[size_t(fault)];
    Pieces pieces = goodPieces(c.format);
    c.fault(pieces);
    Recorder recorder;
    feed(c.format, joined(pieces), chunks, recorder);

    QVERIFY2(!recorder.failures.isEmpty(), "the damaged stream passed");
    // Only the first failure is compared, as one fault can lead to others further on. All of them
    // are printed when the comparison fails.
    QVERIFY2(recorder.failures.first().startsWith(QLatin1String(c.expected)),
             qPrintable(recorder.failures.join('\n')));
    QVERIFY(std::all_of(recorder.receivers.begin(), recorder.receivers.end(),
                        [](int r) { return r == kReceiver; }));
}

void TestStreamCheck::knocksAdmit_data()
{
    QTest::addColumn<int>("firstReceiver");
    QTest::addColumn<int>("knocks");
    QTest::addColumn<QStringList>("received"); // what receivers 0 and 1 got
    QTest::addColumn<bool>("cutIntoBytes");
    QTest::addColumn<bool>("admitted");
    const QString one = QStringLiteral("127.0.0.2: knockaaab\n");
    const QString two = QStringLiteral("127.0.0.2: knockaaac\n");
    QTest::newRow("every receiver has the only knock")
        << 0 << 1 << QStringList {one, one} << false << true;
    // Receiver 1 gets just the second knock and is still admitted: the last one counts, not those
    // before it.
    QTest::newRow("cut into single bytes")
        << 0 << 2 << QStringList {one + two, two} << true << true;
    QTest::newRow("one has only the knock before the last")
        << 0 << 2 << QStringList {one + two, one} << false << false;
    QTest::newRow("the last knock without its line feed yet")
        << 0 << 1 << QStringList {one, one.chopped(1)} << false << false;
    // With a first receiver of 1, client 0 is not waited for, so its empty text does not hold up
    // admission.
    QTest::newRow("a raw relay: the sender gets none of its own")
        << 1 << 1 << QStringList {QString(), QStringLiteral("knockaaab\n")} << false << true;
    // Three letters follow the word where a knock has four, so the complete line does not count as
    // the knock.
    QTest::newRow("a line that is no knock")
        << 0 << 1 << QStringList {one, QStringLiteral("knockaab\n")} << false << false;
}

void TestStreamCheck::knocksAdmit()
{
    QFETCH(int, firstReceiver);
    QFETCH(int, knocks);
    QFETCH(QStringList, received);
    QFETCH(bool, cutIntoBytes);
    QFETCH(bool, admitted);
    Admission admission(2, firstReceiver);
    std::string text;
    for (int k = 0; k < knocks; ++k)
        QVERIFY(admission.nextKnock(text));
    // The text holds one knock however many were asked for, so each call replaces the one before.
    // The last letter follows the count: b after one call, c after two.
    QCOMPARE(QString::fromStdString(text), QStringLiteral("knockaaa%1\n").arg(QChar('a' + knocks)));
    for (int i = 0; i < 2; ++i) {
        const std::string bytes = received[i].toStdString();
        const size_t step = cutIntoBytes ? 1 : std::max<size_t>(bytes.size(), 1);
        // An empty text makes no call at all, which is how a receiver that got nothing is played.
        for (size_t at = 0; at < bytes.size(); at += step)
            admission.consume(i, bytes.data() + at, std::min(step, bytes.size() - at));
    }
    QCOMPARE(admission.complete(), admitted);
}

// No application object is created: the tests only pass bytes to objects in memory and need no
// event loop.
QTEST_APPLESS_MAIN(TestStreamCheck)
#include "TestStreamCheck.moc"
