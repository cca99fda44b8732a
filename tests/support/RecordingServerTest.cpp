/*
 * Makes repeatable test bytes in runs of 97 equal letters.
 */
#include "support/RecordingServerTest.h"

QByteArray Pattern(int block, int size)
{
    QByteArray bytes(size, '\0');
    // Block 1 starts with 97 times H, then I; blocks 26 apart match.
    for (int i = 0; i < size; ++i)
        bytes[i] = char('A' + (block * 7 + i / 97) % 26);
    return bytes;
}
