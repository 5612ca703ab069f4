#include "v_abstract_recognizer.h"

#include <QDateTime>
#include <QDebug>

VAbstractRecognizer::VAbstractRecognizer(const QString &languageCode, QObject *parent)
    : QObject(parent)
    , currentLanguageCode(languageCode)
{
    connect(this, &VAbstractRecognizer::phraseRecognized, this,
            [this](const QString &text, bool) { countReceivedText(text); }, Qt::DirectConnection);
}

bool VAbstractRecognizer::startSpeechRecognition()
{
    resetCounters();
    return true;
}

void VAbstractRecognizer::putSound(const std::vector<int16_t> &samples)
{
    countSentSamples(samples.size());
}

void VAbstractRecognizer::resetCounters()
{
    sentSamples.store(0, std::memory_order_relaxed);
    receivedTextBytes.store(0, std::memory_order_relaxed);
}

void VAbstractRecognizer::countSentSamples(size_t count)
{
    sentSamples.fetch_add(uint32_t(count), std::memory_order_relaxed);
}

void VAbstractRecognizer::setLanguageCode(const QString &languageCode)
{
    const std::lock_guard<std::mutex> lock(languageCodeMutex);
    currentLanguageCode = languageCode;
}

QString VAbstractRecognizer::languageCode() const
{
    const std::lock_guard<std::mutex> lock(languageCodeMutex);
    return currentLanguageCode;
}

QString VAbstractRecognizer::getTimeString()
{
    return getTimeString(QDateTime::currentDateTime());
}

QString VAbstractRecognizer::getTimeString(const QDateTime &time)
{
    return time.toString(QStringLiteral("dd.MM.yyyy - hh:mm:ss.zzz"));
}

void VAbstractRecognizer::logRecognitionStarted(const QString &tag)
{
    const QString line = QStringLiteral("%1: %2 - speech recognition started").arg(tag, getTimeString());
    qDebug() << line;
}

void VAbstractRecognizer::logRecognitionFinished(const QString &tag) const
{
    const double kilobytes = double(sentSamples.load(std::memory_order_relaxed)) * 2 / 1024;
    const QString line =
        QStringLiteral("%1: %2 - speech recognition finished. Sound sent: %3 kB. Text received: %4 B.")
            .arg(tag, getTimeString(), QString::number(kilobytes, 'g', 6),
                 QString::number(receivedTextBytes.load(std::memory_order_relaxed)));
    qDebug() << line;
}

void VAbstractRecognizer::countReceivedText(const QString &text)
{
    receivedTextBytes.fetch_add(uint32_t(text.toUtf8().size()), std::memory_order_relaxed);
}
