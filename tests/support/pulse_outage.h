#pragma once

#include "pulse_server.h"

#include <QMetaType>

// Takes a PulseServer's source away and brings it back, as a device meets it: the daemon ends as
// in a crash and is started again, or the source's module is unloaded and loaded again. The source
// is back at the latest when the outage goes, so that a failed check leaves it for the next test.
//
//   PulseOutage away(pulse, PulseOutage::Kind::DaemonKilled);
//   QVERIFY(away.begin());   // clients lose the source
//   QVERIFY(away.end());     // it is there again
class PulseOutage
{
public:
    enum class Kind {
        DaemonKilled,
        SourceUnloaded,
    };

    PulseOutage(PulseServer &pulse, Kind kind) : pulse(pulse), kind(kind) {}
    ~PulseOutage() { end(); }
    PulseOutage(const PulseOutage &) = delete;
    PulseOutage &operator=(const PulseOutage &) = delete;

    bool begin();
    // Does nothing unless begun.
    bool end();

private:
    PulseServer &pulse;
    const Kind kind;
    bool away = false;
};

// For test tables.
Q_DECLARE_METATYPE(PulseOutage::Kind)
