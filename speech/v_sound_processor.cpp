#include "v_sound_processor.h"

#include "v_abstract_recognizer.h"
#include "v_vad.h"

#include <QDateTime>
#include <QDebug>

#include <algorithm>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raw sound logs are written in host byte order");

const QString VSoundProcessor::LOG_TAG = QStringLiteral("[VSoundProcessor]");

VSoundProcessor::VSoundProcessor(VAbstractRecognizer *recognizer, std::shared_ptr<VVAD> vad,
                                 const QString &soundDirectory, int64_t hangoverDuration,
                                 int64_t maxPhraseDuration, QObject *parent)
    : QObject(parent)
    , recognizer(recognizer)
    , vad(std::move(vad))
    , vadFrame(this->vad->getFrameSize(), 0.0f)
    , hangoverSamples(durationToSamples(hangoverDuration))
    , maxPhraseSamples(durationToSamples(maxPhraseDuration * 1000))
    , preRollLimit(uint32_t(hangoverSamples))
    , soundLogPattern(soundDirectory + QStringLiteral("%1.raw"))
{
    // Room for the pre-roll and one more frame, so that keeping it never allocates.
    preRoll.reserve(preRollLimit + vadFrame.size());
    connect(recognizer, &VAbstractRecognizer::phraseRecognized, this, &VSoundProcessor::phraseRecognized);
}

uint32_t VSoundProcessor::durationToSamples(int64_t milliseconds) const
{
    return uint32_t(milliseconds * recognizer->getRequiredSampleRate() / 1000);
}

bool VSoundProcessor::putSound(const std::vector<int16_t> &chunk, bool useVad)
{
    scaleForDetector(chunk);
    const bool speech = useVad && vad->isSpeech(vadFrame.data());
    processedSamples += int64_t(chunk.size());
    const bool inPhrase = belongsToPhrase(speech) ? continuePhrase(chunk) : endPhrase();
    // Between phrases the stream is closed: the first write marks it bad, later ones are skipped.
    writeSoundToLog(chunk);
    keepPreRoll(chunk);
    return inPhrase;
}

void VSoundProcessor::writeSoundToLog(const std::vector<int16_t> &samples)
{
    if (!soundLog)
        return;
    soundLog.write(reinterpret_cast<const char *>(samples.data()), std::streamsize(samples.size() * sizeof(int16_t)));
}

void VSoundProcessor::scaleForDetector(const std::vector<int16_t> &chunk)
{
    Q_ASSERT(chunk.size() >= vadFrame.size());
    std::transform(chunk.begin(), chunk.begin() + std::ptrdiff_t(vadFrame.size()), vadFrame.begin(),
                   [](int16_t sample) { return float(sample) / 32767.0f; });
}

bool VSoundProcessor::belongsToPhrase(bool speech)
{
    if (!speech)
        return processedSamples - lastSpeechSample < hangoverSamples;
    // The count before this frame: a phrase past its longest length ends at its next speech frame.
    if (phraseSamples > maxPhraseSamples)
        return false;
    lastSpeechSample = processedSamples;
    return true;
}

bool VSoundProcessor::continuePhrase(const std::vector<int16_t> &chunk)
{
    phraseSamples += uint32_t(chunk.size());
    if (phraseActive)
        recognizer->putSound(chunk);
    else
        openPhrase(chunk);
    // Also when no session opened: the frame belongs to the phrase, the next one asks again.
    return true;
}

void VSoundProcessor::openPhrase(const std::vector<int16_t> &chunk)
{
    phraseActive = recognizer->startSpeechRecognition();
    if (!phraseActive)
        return;
    Q_EMIT phraseStarted();
    recognizer->putSound(preRoll);
    if (saveSound.load())
        openSoundLog();
    recognizer->putSound(chunk);
}

bool VSoundProcessor::endPhrase()
{
    if (phraseActive) {
        phraseActive = false;
        recognizer->finishSpeechRecognition();
        Q_EMIT phraseFinished();
        closeSoundLog();
    }
    phraseSamples = 0;
    return false;
}

void VSoundProcessor::openSoundLog()
{
    soundLogName = nextSoundLogName();
    qDebug() << LOG_TAG << "Saving soun to " << soundLogName;
    // On success open() resets the state to good; on failure it marks the stream failed, so that
    // nothing is written for this phrase.
    soundLog.open(soundLogName.toUtf8().constData(), std::ios::out | std::ios::binary | std::ios::trunc);
    writeSoundToLog(preRoll);
}

void VSoundProcessor::closeSoundLog()
{
    if (!soundLog.is_open())
        return;
    const bool complete = bool(soundLog);
    // Closed whatever its state: a stream left open after a failed write would refuse the next open.
    soundLog.close();
    if (complete)
        qDebug() << LOG_TAG << "Sound log closed";
    if (!soundLog)
        qWarning() << LOG_TAG << "Writing the sound log failed, the file is incomplete:" << soundLogName;
}

QString VSoundProcessor::nextSoundLogName()
{
    const int64_t second = QDateTime::currentSecsSinceEpoch();
    sameSecondLogs = second == lastLogSecond ? sameSecondLogs + 1 : 0;
    lastLogSecond = second;
    QString stamp = QString::number(second);
    if (sameSecondLogs > 0)
        stamp += QLatin1Char('_') + QString::number(sameSecondLogs);
    // Only the pattern's own marker: the directory itself may hold a "%1".
    QString name = soundLogPattern;
    return name.replace(name.lastIndexOf(QLatin1String("%1")), 2, stamp);
}

void VSoundProcessor::keepPreRoll(const std::vector<int16_t> &chunk)
{
    preRoll.insert(preRoll.end(), chunk.begin(), chunk.end());
    if (preRoll.size() > preRollLimit)
        preRoll.erase(preRoll.begin(), preRoll.begin() + std::ptrdiff_t(chunk.size()));
}
