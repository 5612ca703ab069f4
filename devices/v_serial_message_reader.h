#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The microcontroller's messages off the serial line: each ends in a carriage return, and a read
// may bring part of one, one or several. A message is a few bytes, so text past MAX_PENDING
// characters without a carriage return is line noise (a wrong baud rate, say) and is dropped.
// Every character is looked at about once, however the reads are cut.
class VSerialMessageReader
{
public:
    // Characters (the messages are ASCII: bytes) kept while no carriage return comes.
    static constexpr int MAX_PENDING = 256;

    // Decodes one read as UTF-8, up to its first NUL, and keeps its text.
    void append(const QByteArray &chunk);
    // Hands complete messages, carriage return included, to onMessage in order of arrival.
    // Returns how many characters were dropped for want of a carriage return (0: none).
    int takeMessages(const std::function<void(const QString &message)> &onMessage);
    // The text not yet taken: after takeMessages, that of an incomplete message.
    const QString &pending() const { return buffer; }
    void clear();

private:
    QString buffer;
    // The first characters of buffer hold no carriage return: they were searched before.
    int searched = 0;
};
