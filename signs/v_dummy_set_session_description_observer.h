#pragma once

#include <api/jsep.h>
#include <api/rtc_error.h>
#include <api/scoped_refptr.h>

// Given to WebRTC whenever a session description is applied; the outcome only goes to the log.
// Its callbacks run on WebRTC's signalling thread.
class VDummySetSessionDescriptionObserver : public webrtc::SetSessionDescriptionObserver
{
public:
    static constexpr char LOG_TAG[] = "[VDummySetSessionDescriptionObserver] ";

    static rtc::scoped_refptr<VDummySetSessionDescriptionObserver> create();

    void OnSuccess() override;
    void OnFailure(webrtc::RTCError error) override;
};
