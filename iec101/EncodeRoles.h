// The roles in which the IEC 101 station objects run the shared encoders:
// the controlled station builds into its last frame with its own FCB toggle,
// the control station into the current station's slot with the slot's FCB.
#ifndef ENCODE_ROLES_H
#define ENCODE_ROLES_H

#include "MonitorEncode.h"

class CDevKp;
class CDevPu;
class CStation101;

// What both roles share: settings, clock, header size, monitoring, texts.
class Station101Role : public iecenc::EncodeRole {
public:
    explicit Station101Role(CStation101* st) : st_(st) {}
    iecenc::EncodeSettings Settings() override;
    COrvDT& Dt() override;
    unsigned HeaderSize() override;
    uint32_t MonitorCa() override;
    bool MonitoredOut(int32_t no) override;

protected:
    ~Station101Role() = default;
    // Counts n objects for `device` and traces the frame.
    void CountAndTrace(uint32_t device, uint8_t type, uint16_t cause, unsigned n, bool monitored);
    void TraceNoValue(const char* text, const _DataKp& item);
    void TraceMisplaced(int z, uint8_t type, const char* end);

private:
    CStation101* st_;
};

class KpEncodeRole final : public Station101Role {
public:
    explicit KpEncodeRole(CDevKp* kp);
    uint8_t* Buf() override;
    // Toggles the FCB: every frame the controlled station builds has its own.
    uint16_t Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end) override;
    void Built(uint8_t type, uint16_t cause, unsigned n, bool monitored) override;
    void NoValue(const _DataKp& item, const iecenc::MonRow& row) override;
    void Misplaced(int z, const iecenc::MonRow& row) override;
    // The earliest expiry of the frame's values.
    void Packed(const _DataKp& item) override;

private:
    CDevKp* kp_;
};

class PuEncodeRole final : public Station101Role {
public:
    explicit PuEncodeRole(CDevPu* pu);
    uint8_t* Buf() override;
    // The slot's FCB as the polling cycle set it, no DIR.
    uint16_t Finish(uint8_t type, uint8_t vsq, uint16_t cause, uint32_t ca, unsigned end) override;
    void Built(uint8_t type, uint16_t cause, unsigned n, bool monitored) override;
    void NoValue(const _DataKp& item, const iecenc::MonRow& row) override;
    void Misplaced(int z, const iecenc::MonRow& row) override;

private:
    CDevPu* pu_;
};

#endif  // ENCODE_ROLES_H
