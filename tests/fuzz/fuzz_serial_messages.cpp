// What the microcontroller's serial line brings, through the read path of the buttons: the
// reads are decoded and reassembled into messages, which are classified as the controller
// does. The first byte is the size of the reads (0: cut at points of the input's own); the rest
// is the line. What waits for a carriage return stays within its bound.
#include "fuzz_check.h"
#include "split_points.h"
#include "v_buttons_controller.h"
#include "v_serial_message_reader.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string line(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string> reads;
    if (data[0] == 0) {
        reads = splitAtPoints(line, 256);
    } else {
        for (std::size_t at = 0; at < line.size(); at += data[0])
            reads.push_back(line.substr(at, data[0]));
    }

    VSerialMessageReader reader;
    for (const std::string &read : reads) {
        reader.append(QByteArray(read.data(), int(read.size())));
        reader.takeMessages([](const QString &message) {
            fuzzCheck(message.endsWith(QLatin1Char('\r')) && message.count(QLatin1Char('\r')) == 1,
                      "a message ends at its only carriage return");
            if (VButtonsController::classify(message) == VButtonsController::Event::PowerLevel)
                VButtonsController::powerLevelOf(message);
        });
        fuzzCheck(reader.pending().size() <= VSerialMessageReader::MAX_PENDING, "the pending text within its bound");
        fuzzCheck(!reader.pending().contains(QLatin1Char('\r')), "no complete message left behind");
    }
    return 0;
}
