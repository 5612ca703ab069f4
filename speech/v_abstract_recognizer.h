#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class QDateTime;

// A speech recognizer that takes one phrase per session: startSpeechRecognition, putSound any
// number of times, finishSpeechRecognition. These three are called by one thread at a time (the
// capture thread); texts come back through phraseRecognized on a thread of the implementation.
class VAbstractRecognizer : public QObject
{
    Q_OBJECT

public:
    VAbstractRecognizer(const QString &languageCode, QObject *parent);

    virtual int getRequiredSampleRate() const = 0;
    // Resets the session's counters; implementations call it first.
    virtual bool startSpeechRecognition();
    // Counts the samples; implementations call it.
    virtual void putSound(const std::vector<int16_t> &samples);
    virtual void finishSpeechRecognition() = 0;

    // Takes effect at the next session start.
    void setLanguageCode(const QString &code);
    QString languageCode() const;

    // The local time now, as the log lines write it: "dd.MM.yyyy - hh:mm:ss.zzz".
    static QString getTimeString();
    static QString getTimeString(const QDateTime &time);
    static void logRecognitionStarted(const QString &tag);
    void logRecognitionFinished(const QString &tag) const;

Q_SIGNALS:
    // The whole current text of the phrase; the last text of a session has isFinal true.
    void phraseRecognized(QString text, bool isFinal);

protected:
    // For implementations that send a session's sound later than putSound hands it over: the
    // counters then follow what went out, on the thread that sends it.
    void resetCounters();
    void countSentSamples(size_t count);

private:
    // Runs on the emitting thread, before any queued receiver sees the text.
    void countReceivedText(const QString &text);

    // Relaxed: they only feed the log.
    std::atomic<uint32_t> sentSamples{0};
    std::atomic<uint32_t> receivedTextBytes{0};
    QString currentLanguageCode;
    mutable std::mutex languageCodeMutex;
};
