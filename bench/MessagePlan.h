#pragma once

// The messages of a load and the bytes each sender's stream carries. A message is B bytes of
// lowercase letters and a final '\n': three letters for the sender, four for its sequence
// number, filler letters computed from both.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace loadgen {

constexpr int kSenderLetters = 3;
constexpr int kSequenceLetters = 4;
constexpr int kHeaderLength = kSenderLetters + kSequenceLetters;

// What every sender writes: its stream is messages first(k) .. last(k), each B bytes.
class MessagePlan {
public:
    MessagePlan(int streams, int senders, int messages, int size)
        : FStreams(streams)
        , FSenders(senders)
        , FMessages(messages)
        , FSize(size)
    { }

    int streams() const { return FStreams; }
    int senders() const { return FSenders; }
    int size() const { return FSize; }
    // Client 0 sends the probe, sequence number 0; the senders send 1 .. M.
    int first(int k) const { return k == 0 ? 0 : 1; }
    int last(int k) const { return k < FSenders ? FMessages : 0; }
    int count(int k) const { return last(k) - first(k) + 1; }
    int64_t streamLength(int k) const { return int64_t(count(k)) * FSize; }

    char byteAt(int k, int sequence, int i) const
    {
        if (i < kSenderLetters)
            return letter(k, kSenderLetters - 1 - i);
        if (i < kHeaderLength)
            return letter(sequence, kHeaderLength - 1 - i);
        if (i == FSize - 1)
            return '\n';
        return char('a' + (uint64_t(k) * 7 + uint64_t(sequence) * 11 + uint64_t(i) * 5) % 26);
    }

    // Writes every stream out once, so that checking what arrives is a comparison of memory:
    // the load generator must verify faster than the relay relays.
    void prepare()
    {
        FBytes.assign(size_t(FStreams), std::string());
        for (int k = 0; k < FStreams; ++k) {
            std::string& stream = FBytes[size_t(k)];
            stream.reserve(size_t(streamLength(k)));
            for (int sequence = first(k); sequence <= last(k); ++sequence)
                for (int i = 0; i < FSize; ++i)
                    stream += byteAt(k, sequence, i);
        }
    }
    int64_t totalLength() const
    {
        int64_t total = 0;
        for (int k = 0; k < FStreams; ++k)
            total += streamLength(k);
        return total;
    }

    // The index of the first of length bytes that differs from stream k at offset, or -1.
    int64_t firstMismatch(int k, int64_t offset, const char* bytes, int64_t length) const
    {
        const int64_t within = std::max<int64_t>(0, std::min(length, streamLength(k) - offset));
        const char* expected = FBytes[size_t(k)].data() + offset;
        if (within > 0 && std::memcmp(bytes, expected, size_t(within)) != 0)
            return std::mismatch(bytes, bytes + within, expected).first - bytes;
        return within < length ? within : -1;
    }

    // Whether length bytes of text are those of message sequence of stream k from its byte i.
    bool matches(int k, int sequence, int i, const char* text, int64_t length) const
    {
        const int64_t offset = int64_t(sequence - first(k)) * FSize + i;
        return i + length <= FSize
            && std::memcmp(text, FBytes[size_t(k)].data() + offset, size_t(length)) == 0;
    }

    void append(int k, int sequence, std::string& out) const
    {
        out.append(FBytes[size_t(k)], size_t(int64_t(sequence - first(k)) * FSize), size_t(FSize));
    }

    static int decodeLetters(const char* text, int length)
    {
        int value = 0;
        for (int i = 0; i < length; ++i) {
            if (text[i] < 'a' || text[i] > 'z')
                return -1;
            value = value * 26 + (text[i] - 'a');
        }
        return value;
    }

private:
    static char letter(int value, int place)
    {
        for (int p = 0; p < place; ++p)
            value /= 26;
        return char('a' + value % 26);
    }

    int FStreams;
    int FSenders;
    int FMessages;
    int FSize;
    std::vector<std::string> FBytes; // per stream, every byte it carries
};

} // namespace loadgen
