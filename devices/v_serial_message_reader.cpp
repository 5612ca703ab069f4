#include "v_serial_message_reader.h"

#include <algorithm>

namespace {

const QChar CARRIAGE_RETURN = QLatin1Char('\r');

} // namespace

void VSerialMessageReader::append(const QByteArray &chunk)
{
    const int end = chunk.indexOf('\0');
    buffer += QString::fromUtf8(end < 0 ? chunk : chunk.left(end));
}

int VSerialMessageReader::takeMessages(const std::function<void(const QString &message)> &onMessage)
{
    int start = 0;
    int lastConsumed = -1;
    while (start < buffer.size()) {
        const int end = buffer.indexOf(CARRIAGE_RETURN, std::max(start, searched));
        if (end < 0)
            break;
        onMessage(buffer.mid(start, end - start + 1));
        lastConsumed = end;
        start = end + 1;
    }
    if (lastConsumed >= 0)
        buffer.remove(0, lastConsumed + 1);
    searched = buffer.size();
    if (buffer.size() <= MAX_PENDING)
        return 0;
    const int dropped = buffer.size();
    clear();
    return dropped;
}

void VSerialMessageReader::clear()
{
    buffer.clear();
    searched = 0;
}
