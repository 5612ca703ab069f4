#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

class VAbstractRecognizer;
class VVAD;

// Cuts the stream of audio frames into phrases, one recognition session each, the pre-roll (the
// sound just before the first speech frame) included. A phrase ends after the hang-over of
// silence, or at its first speech frame once past its longest length.
//
// While saveSound is on when a phrase opens, its sound also goes to
// "<soundDirectory><Unix seconds>.raw" (headerless s16le mono at the recognizer's rate); further
// phrases of the same second get "_<k>" (k = 1, 2, ...) before ".raw" rather than overwrite it.
// The file is closed at every phrase's end, also after a failed write, so that no phrase lands in
// another phrase's file.
class VSoundProcessor : public QObject
{
    Q_OBJECT

public:
    static const QString LOG_TAG;

    // hangoverDuration in ms, maxPhraseDuration in s. The recognizer is not owned and must outlive
    // this object.
    VSoundProcessor(VAbstractRecognizer *recognizer, std::shared_ptr<VVAD> vad, const QString &soundDirectory,
                    int64_t hangoverDuration, int64_t maxPhraseDuration, QObject *parent);

    // Samples at the recognizer's rate; rounds toward zero.
    uint32_t durationToSamples(int64_t milliseconds) const;
    // Capture thread only, never concurrently. chunk holds at least one detector frame; useVad false
    // counts it as silence without asking the detector. True when the frame belongs to a phrase.
    // A detector failure passes to the caller before anything is counted.
    bool putSound(const std::vector<int16_t> &chunk, bool useVad);
    // Skipped while the stream is failed or bad (always so between phrases).
    void writeSoundToLog(const std::vector<int16_t> &samples);

    // Written on the main thread, read on the capture thread when a phrase opens.
    std::atomic<bool> saveSound{false};

Q_SIGNALS:
    // Capture thread.
    void phraseStarted();
    void phraseFinished();
    // Relayed from the recognizer, on this object's thread.
    void phraseRecognized(QString text, bool isFinal);

private:
    void scaleForDetector(const std::vector<int16_t> &chunk);
    bool belongsToPhrase(bool speech);
    bool continuePhrase(const std::vector<int16_t> &chunk);
    void openPhrase(const std::vector<int16_t> &chunk);
    bool endPhrase();
    void openSoundLog();
    void closeSoundLog();
    QString nextSoundLogName();
    void keepPreRoll(const std::vector<int16_t> &chunk);

    VAbstractRecognizer *const recognizer;
    const std::shared_ptr<VVAD> vad;
    std::vector<float> vadFrame;
    int64_t processedSamples = 0;
    // Half the most negative value: the first frames count as long silence, and the difference
    // with processedSamples cannot overflow.
    int64_t lastSpeechSample = -(int64_t(1) << 62);
    const int64_t hangoverSamples;
    const uint32_t maxPhraseSamples;
    uint32_t phraseSamples = 0;
    std::vector<int16_t> preRoll;
    const uint32_t preRollLimit;
    const QString soundLogPattern;
    std::ofstream soundLog;
    QString soundLogName;
    // Unix second of the last log opened and how many more opened in it.
    int64_t lastLogSecond = -1;
    int sameSecondLogs = 0;
    bool phraseActive = false;
};
