#include "program_run.h"

#include <QElapsedTimer>
#include <QtTest>

class TstShutdownWatchdog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void release_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("releaseTime");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("byWatchdog");
        QTest::newRow("instant release, 20 s limit") << "default" << "0" << 5 << false;
        QTest::newRow("release within the limit") << "20000" << "300" << 0 << false;
        QTest::newRow("hanging release, short limit") << "800" << "hang" << 7 << true;
        QTest::newRow("hanging release, exit code 0") << "800" << "hang" << 0 << true;
    }

    void release()
    {
        QFETCH(QString, limit);
        QFETCH(QString, releaseTime);
        QFETCH(int, exitCode);
        QFETCH(bool, byWatchdog);
        ProgramRun run(QStringLiteral(WATCHDOG_HELPER), {limit, releaseTime, QString::number(exitCode)},
                       QProcessEnvironment::systemEnvironment());
        // A release that ends first must not wait for the 20-second limit.
        QVERIFY2(run.waitForFinished(15000), qPrintable(run.transcript()));
        QVERIFY(run.finishedNormally());
        QCOMPARE(run.exitCode(), exitCode);
        QCOMPARE(run.stderrLines().contains(QStringLiteral("App exited by watchdog")), byWatchdog);
        QCOMPARE(run.stdoutLines().contains(QStringLiteral("released")), !byWatchdog);
    }

    // The real limit: a release that hangs is still waited for well past 15 s, then ended.
    void hangingReleaseWithTheRealLimit()
    {
        ProgramRun run(QStringLiteral(WATCHDOG_HELPER), {QStringLiteral("default"), QStringLiteral("hang"), QStringLiteral("3")},
                       QProcessEnvironment::systemEnvironment());
        QVERIFY(!run.waitForFinished(15000));
        QVERIFY2(run.waitForFinished(30000), qPrintable(run.transcript()));
        QCOMPARE(run.exitCode(), 3);
        QCOMPARE(run.stderrLines(), QStringList{QStringLiteral("App exited by watchdog")});
    }
};

QTEST_GUILESS_MAIN(TstShutdownWatchdog)
#include "tst_shutdown_watchdog.moc"
