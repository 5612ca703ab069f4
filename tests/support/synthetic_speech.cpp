#include "synthetic_speech.h"

#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

std::vector<int16_t> synthesizeSpeech(const QString &text, const QString &voice)
{
    const QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-w"), wav, text});
    if (!espeak.waitForFinished(60000) || espeak.exitCode() != 0)
        return {};
    QProcess sox;
    sox.start(QStringLiteral("sox"), {wav, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
                                      QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                      QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
                                      QStringLiteral("signed-integer"), QStringLiteral("-L"), QStringLiteral("-")});
    if (!sox.waitForFinished(60000) || sox.exitCode() != 0)
        return {};
    const QByteArray bytes = sox.readAllStandardOutput();
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> silence(int milliseconds)
{
    return std::vector<int16_t>(size_t(milliseconds) * 16, 0);
}
