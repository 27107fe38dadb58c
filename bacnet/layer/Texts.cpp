// Names of BACnet enumerations as the standard spells them: object types,
// properties, error classes and codes, abort and reject reasons, BVLC results.
#include "Texts.h"

#include <stdio.h>

namespace bacnet {

namespace {

// Indexed by object-type number, so the position in the table is the mapping and inserting an
// entry shifts every later name. Index 8 is "device", matching kObjectDevice. A number past the
// end prints in decimal through Name.
const char* const kObjectTypes[] = {
    "analog-input", "analog-output", "analog-value", "binary-input", "binary-output",
    "binary-value", "calendar", "command", "device", "event-enrollment", "file", "group", "loop",
    "multi-state-input", "multi-state-output", "notification-class", "program", "schedule",
    "averaging", "multi-state-value", "trend-log", "life-safety-point", "life-safety-zone",
    "accumulator", "pulse-converter", "event-log", "global-group", "trend-log-multiple",
    "load-control", "structured-view", "access-door", "timer", "access-credential", "access-point",
    "access-rights", "access-user", "access-zone", "credential-data-input", "network-security",
    "bitstring-value", "characterstring-value", "datepattern-value", "date-value",
    "datetimepattern-value", "datetime-value", "integer-value", "large-analog-value",
    "octetstring-value", "positive-integer-value", "timepattern-value", "time-value",
    "notification-forwarder", "alert-enrollment", "channel", "lighting-output",
    "binary-lighting-output", "network-port", "elevator-group", "escalator", "lift", "staging",
    "audit-log", "audit-reporter", "color", "color-temperature",
};

// nullptr: a number the standard removed or never assigned.
const char* const kProperties[] = {
    "acked-transitions", "ack-required", "action", "action-text", "active-text",
    "active-vt-sessions", "alarm-value", "alarm-values", "all", "all-writes-successful",
    "apdu-segment-timeout", "apdu-timeout", "application-software-version", "archive", "bias",
    "change-of-state-count", "change-of-state-time", "notification-class", nullptr,
    "controlled-variable-reference", "controlled-variable-units", "controlled-variable-value",
    "cov-increment", "date-list", "daylight-savings-status", "deadband", "derivative-constant",
    "derivative-constant-units", "description", "description-of-halt", "device-address-binding",
    "device-type", "effective-period", "elapsed-active-time", "error-limit", "event-enable",
    "event-state", "event-type", "exception-schedule", "fault-values", "feedback-value",
    "file-access-method", "file-size", "file-type", "firmware-revision", "high-limit",
    "inactive-text", "in-process", "instance-of", "integral-constant", "integral-constant-units",
    "issue-confirmed-notifications", "limit-enable", "list-of-group-members",
    "list-of-object-property-references", "list-of-session-keys", "local-date", "local-time",
    "location", "low-limit", "manipulated-variable-reference", "maximum-output",
    "max-apdu-length-accepted", "max-info-frames", "max-master", "max-pres-value",
    "minimum-off-time", "minimum-on-time", "minimum-output", "min-pres-value", "model-name",
    "modification-date", "notify-type", "number-of-apdu-retries", "number-of-states",
    "object-identifier", "object-list", "object-name", "object-property-reference", "object-type",
    "optional", "out-of-service", "output-units", "event-parameters", "polarity", "present-value",
    "priority", "priority-array", "priority-for-writing", "process-identifier", "program-change",
    "program-location", "program-state", "proportional-constant", "proportional-constant-units",
    "protocol-conformance-class", "protocol-object-types-supported", "protocol-services-supported",
    "protocol-version", "read-only", "reason-for-halt", "recipient", "recipient-list",
    "reliability", "relinquish-default", "required", "resolution", "segmentation-supported",
    "setpoint", "setpoint-reference", "state-text", "status-flags", "system-status", "time-delay",
    "time-of-active-time-reset", "time-of-state-count-reset", "time-synchronization-recipients",
    "units", "update-interval", "utc-offset", "vendor-identifier", "vendor-name",
    "vt-classes-supported", "weekly-schedule", "attempted-samples", "average-value", "buffer-size",
    "client-cov-increment", "cov-resubscription-interval", "current-notify-time",
    "event-time-stamps", "log-buffer", "log-device-object-property", "enable", "log-interval",
    "maximum-value", "minimum-value", "notification-threshold", "previous-notify-time",
    "protocol-revision", "records-since-notification", "record-count", "start-time", "stop-time",
    "stop-when-full", "total-record-count", "valid-samples", "window-interval", "window-samples",
    "maximum-value-timestamp", "minimum-value-timestamp", "variance-value",
    "active-cov-subscriptions", "backup-failure-timeout", "configuration-files",
    "database-revision", "direct-reading", "last-restore-time", "maintenance-required", "member-of",
    "mode", "operation-expected", "setting", "silenced", "tracking-value", "zone-members",
    "life-safety-alarm-values", "max-segments-accepted", "profile-name", "auto-slave-discovery",
    "manual-slave-address-binding", "slave-address-binding", "slave-proxy-enable",
    "last-notify-record", "schedule-default", "accepted-modes", "adjust-value", "count",
    "count-before-change", "count-change-time", "cov-period", "input-reference",
    "limit-monitoring-interval", "logging-object", "logging-record", "prescale", "pulse-rate",
    "scale", "scale-factor", "update-time", "value-before-change", "value-set", "value-change-time",
    "align-intervals", nullptr, "interval-offset", "last-restart-reason", "logging-type", nullptr,
    nullptr, nullptr, nullptr, "restart-notification-recipients", "time-of-device-restart",
    "time-synchronization-interval", "trigger", "utc-time-synchronization-recipients",
    "node-subtype", "node-type", "structured-object-list", "subordinate-annotations",
    "subordinate-list", "actual-shed-level", "duty-window", "expected-shed-level",
    "full-duty-baseline", nullptr, nullptr, "requested-shed-level", "shed-duration",
    "shed-level-descriptions", "shed-levels", "state-description", nullptr, nullptr, nullptr,
    "door-alarm-state", "door-extended-pulse-time", "door-members", "door-open-too-long-time",
    "door-pulse-time", "door-status", "door-unlock-delay-time", "lock-status",
    "masked-alarm-values", "secured-status", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "absentee-limit", "access-alarm-events", "access-doors", "access-event",
    "access-event-authentication-factor", "access-event-credential", "access-event-time",
    "access-transaction-events", "accompaniment", "accompaniment-time", "activation-time",
    "active-authentication-policy", "assigned-access-rights", "authentication-factors",
    "authentication-policy-list", "authentication-policy-names", "authentication-status",
    "authorization-mode", "belongs-to", "credential-disable", "credential-status", "credentials",
    "credentials-in-zone", "days-remaining", "entry-points", "exit-points", "expiration-time",
    "extended-time-enable", "failed-attempt-events", "failed-attempts", "failed-attempts-time",
    "last-access-event", "last-access-point", "last-credential-added", "last-credential-added-time",
    "last-credential-removed", "last-credential-removed-time", "last-use-time", "lockout",
    "lockout-relinquish-time", "master-exemption", "max-failed-attempts", "members", "muster-point",
    "negative-access-rules", "number-of-authentication-policies", "occupancy-count",
    "occupancy-count-adjust", "occupancy-count-enable", "occupancy-exemption",
    "occupancy-lower-limit", "occupancy-lower-limit-enforced", "occupancy-state",
    "occupancy-upper-limit", "occupancy-upper-limit-enforced", "passback-exemption",
    "passback-mode", "passback-timeout", "positive-access-rules", "reason-for-disable",
    "supported-formats", "supported-format-classes", "threat-authority", "threat-level",
    "trace-flag", "transaction-notification-class", "user-external-identifier",
    "user-information-reference", nullptr, nullptr, nullptr, nullptr, nullptr, "user-name",
    "user-type", "uses-remaining", "zone-from", "zone-to", "access-event-tag", "global-identifier",
    nullptr, nullptr, "verification-time", "base-device-security-policy",
    "distribution-key-revision", "do-not-hide", "key-sets", "last-key-server",
    "network-access-security-policies", "packet-reorder-time", "security-pdu-timeout",
    "security-time-window", "supported-security-algorithms", "update-key-set-timeout",
    "backup-and-restore-state", "backup-preparation-time", "restore-completion-time",
    "restore-preparation-time", "bit-mask", "bit-text", "is-utc", "group-members",
    "group-member-names", "member-status-flags", "requested-update-interval", "covu-period",
    "covu-recipients", "event-message-texts", "event-message-texts-config",
    "event-detection-enable", "event-algorithm-inhibit", "event-algorithm-inhibit-ref",
    "time-delay-normal", "reliability-evaluation-inhibit", "fault-parameters", "fault-type",
    "local-forwarding-only", "process-identifier-filter", "subscribed-recipients", "port-filter",
    "authorization-exemptions", "allow-group-delay-inhibit", "channel-number", "control-groups",
    "execution-delay", "last-priority", "write-status", "property-list", "serial-number",
    "blink-warn-enable", "default-fade-time", "default-ramp-rate", "default-step-increment",
    "egress-time", "in-progress", "instantaneous-power", "lighting-command",
    "lighting-command-default-priority", "max-actual-value", "min-actual-value", "power",
    "transition", "egress-active", "interface-value", "fault-high-limit", "fault-low-limit",
    "low-diff-limit", "strike-count", "time-of-strike-count-reset", "default-timeout",
    "initial-timeout", "last-state-change", "state-change-values", "timer-running", "timer-state",
    "apdu-length", "ip-address", "ip-default-gateway", "ip-dhcp-enable", "ip-dhcp-lease-time",
    "ip-dhcp-lease-time-remaining", "ip-dhcp-server", "ip-dns-server", "bacnet-ip-global-address",
    "bacnet-ip-mode", "bacnet-ip-multicast-address", "bacnet-ip-nat-traversal", "ip-subnet-mask",
    "bacnet-ip-udp-port", "bbmd-accept-fd-registrations", "bbmd-broadcast-distribution-table",
    "bbmd-foreign-device-table", "changes-pending", "command", "fd-bbmd-address",
    "fd-subscription-lifetime", "link-speed", "link-speeds", "link-speed-autonegotiate",
    "mac-address", "network-interface-name", "network-number", "network-number-quality",
    "network-type", "routing-table", "virtual-mac-address-table", "command-time-array",
    "current-command-priority", "last-command-time", "value-source", "value-source-array",
    "bacnet-ipv6-mode", "ipv6-address", "ipv6-prefix-length", "bacnet-ipv6-udp-port",
    "ipv6-default-gateway", "bacnet-ipv6-multicast-address", "ipv6-dns-server",
    "ipv6-auto-addressing-enable", "ipv6-dhcp-lease-time", "ipv6-dhcp-lease-time-remaining",
    "ipv6-dhcp-server", "ipv6-zone-index", "assigned-landing-calls", "car-assigned-direction",
    "car-door-command", "car-door-status", "car-door-text", "car-door-zone", "car-drive-status",
    "car-load", "car-load-units", "car-mode", "car-moving-direction", "car-position",
    "elevator-group", "energy-meter", "energy-meter-ref", "escalator-mode", "fault-signals",
    "floor-text", "group-id", nullptr, "group-mode", "higher-deck", "installation-id",
    "landing-calls", "landing-call-control", "landing-door-status", "lower-deck", "machine-room-id",
    "making-car-call", "next-stopping-floor", "operation-direction", "passenger-alarm",
    "power-mode", "registered-car-call", "active-cov-multiple-subscriptions", "protocol-level",
    "reference-port", "deployed-profile-location", "profile-location", "tags",
    "subordinate-node-types", "subordinate-tags", "subordinate-relationships",
    "default-subordinate-relationship", "represents", "default-present-value", "present-stage",
    "stages", "stage-names", "target-references", "audit-source-reporter", "audit-level",
    "audit-notification-recipient", "audit-priority-filter", "auditable-operations",
    "delete-on-forward", "maximum-send-delay", "monitored-objects", "send-now", "floor-number",
    "device-uuid", "additional-reference-ports", "certificate-signing-request-file",
    "command-validation-result", "issuer-certificate-files",
};

// Indexed by error class, so kErrorClassObject (1) gives "object" and kErrorClassProperty (2)
// gives "property".
const char* const kErrorClasses[] = {
    "device", "object", "property", "resources", "security", "services", "vt", "communication",
};

// Indexed by error code. kErrorUnknownObject (31) and kErrorUnknownProperty (32) land on
// "unknown-object" and "unknown-property", and kErrorPropertyIsNotAnArray (50) on
// "property-is-not-an-array". The nullptr at 33 prints as "33".
const char* const kErrorCodes[] = {
    "other", "authentication-failed", "configuration-in-progress", "device-busy",
    "dynamic-creation-not-supported", "file-access-denied", "incompatible-security-levels",
    "inconsistent-parameters", "inconsistent-selection-criterion", "invalid-data-type",
    "invalid-file-access-method", "invalid-file-start-position", "invalid-operator-name",
    "invalid-parameter-data-type", "invalid-time-stamp", "key-generation-error",
    "missing-required-parameter", "no-objects-of-specified-type", "no-space-for-object",
    "no-space-to-add-list-element", "no-space-to-write-property", "no-vt-sessions-available",
    "property-is-not-a-list", "object-deletion-not-permitted", "object-identifier-already-exists",
    "operational-problem", "password-failure", "read-access-denied", "security-not-supported",
    "service-request-denied", "timeout", "unknown-object", "unknown-property", nullptr,
    "unknown-vt-class", "unknown-vt-session", "unsupported-object-type", "value-out-of-range",
    "vt-session-already-closed", "vt-session-termination-failure", "write-access-denied",
    "character-set-not-supported", "invalid-array-index", "cov-subscription-failed",
    "not-cov-property", "optional-functionality-not-supported", "invalid-configuration-data",
    "datatype-not-supported", "duplicate-name", "duplicate-object-id", "property-is-not-an-array",
    "abort-buffer-overflow", "abort-invalid-apdu-in-this-state",
    "abort-preempted-by-higher-priority-task", "abort-segmentation-not-supported",
    "abort-proprietary", "abort-other", "invalid-tag", "network-down", "reject-buffer-overflow",
    "reject-inconsistent-parameters", "reject-invalid-parameter-data-type", "reject-invalid-tag",
    "reject-missing-required-parameter", "reject-parameter-out-of-range",
    "reject-too-many-arguments", "reject-undefined-enumeration", "reject-unrecognized-service",
    "reject-proprietary", "reject-other", "unknown-device", "unknown-route",
    "value-not-initialized", "invalid-event-state", "no-alarm-configured", "log-buffer-full",
    "logged-value-purged", "no-property-specified", "not-configured-for-triggered-logging",
    "unknown-subscription", "parameter-out-of-range", "list-element-not-found", "busy",
    "communication-disabled", "success", "access-denied", "bad-destination-address",
    "bad-destination-device-id", "bad-signature", "bad-source-address", "bad-timestamp",
    "cannot-use-key", "cannot-verify-message-id", "correct-key-revision",
    "destination-device-id-required", "duplicate-message", "encryption-not-configured",
    "encryption-required", "incorrect-key", "invalid-key-data", "key-update-in-progress",
    "malformed-message", "not-key-server", "security-not-configured", "source-security-required",
    "too-many-keys", "unknown-authentication-type", "unknown-key", "unknown-key-revision",
    "unknown-source-message", "not-router-to-dnet", "router-busy", "unknown-network-message",
    "message-too-long", "security-error", "addressing-error", "write-bdt-failed", "read-bdt-failed",
    "register-foreign-device-failed", "read-fdt-failed", "delete-fdt-entry-failed",
    "distribute-broadcast-failed", "unknown-file-size", "abort-apdu-too-long",
    "abort-application-exceeded-reply-time", "abort-out-of-resources", "abort-tsm-timeout",
    "abort-window-size-out-of-range", "file-full", "inconsistent-configuration",
    "inconsistent-object-type", "internal-error", "not-configured", "out-of-memory",
    "value-too-long", "abort-insufficient-security", "abort-security-error", "duplicate-entry",
    "invalid-value-in-this-state", "invalid-operation-in-this-state", "list-item-not-numbered",
    "list-item-not-timestamped", "invalid-data-encoding", "bvlc-function-unknown",
    "bvlc-proprietary-function-unknown", "header-encoding-error", "header-not-understood",
    "message-incomplete", "not-a-bacnet-sc-hub", "payload-expected", "unexpected-data",
    "node-duplicate-vmac",
};

// Indexed by abort reason, the value ParseApdu leaves in Apdu::service for an Abort.
// kAbortSegmentationNotSupported (4) gives "segmentation-not-supported".
const char* const kAbortReasons[] = {
    "other", "buffer-overflow", "invalid-apdu-in-this-state", "preempted-by-higher-priority-task",
    "segmentation-not-supported", "security-error", "insufficient-security",
    "window-size-out-of-range", "application-exceeded-reply-time", "out-of-resources",
    "tsm-timeout", "apdu-too-long",
};

// Indexed by reject reason. kRejectInvalidTag (4), kRejectMissingRequiredParameter (5) and
// kRejectUnrecognizedService (9) give "invalid-tag", "missing-required-parameter" and
// "unrecognized-service".
const char* const kRejectReasons[] = {
    "other", "buffer-overflow", "inconsistent-parameters", "invalid-parameter-data-type",
    "invalid-tag", "missing-required-parameter", "parameter-out-of-range", "too-many-arguments",
    "undefined-enumeration", "unrecognized-service",
};

// BVLC-Result codes by their high nibble (0x0000..0x0060).
const char* const kBvlcResults[] = {
    "Successful completion", "Write-Broadcast-Distribution-Table NAK", "Read-Broadcast-Distribution-Table NAK",
    "Register-Foreign-Device NAK", "Read-Foreign-Device-Table NAK", "Delete-Foreign-Device-Table-Entry NAK",
    "Distribute-Broadcast-To-Network NAK",
};

// N is deduced from the array itself, so a table can grow without touching the bounds check. A
// value past the end and a nullptr gap both fall back to decimal. buf easily holds the 10 digits
// of the largest uint32_t.
template <size_t N>
std::string Name(const char* const (&table)[N], uint32_t v)
{
    if (v < N && table[v])
        return table[v];
    char buf[16];
    snprintf(buf, sizeof buf, "%u", v);
    return buf;
}

}  // namespace

// ObjectTypeName(8) gives "device"; ObjectTypeName(200) gives "200" because it is past the end of
// the table.
std::string ObjectTypeName(uint32_t v)
{
    return Name(kObjectTypes, v);
}

// PropertyName(85) gives "present-value", matching kPropPresentValue. PropertyName(18) hits a
// nullptr gap and gives "18".
std::string PropertyName(uint32_t v)
{
    return Name(kProperties, v);
}

// ErrorClassName(7) gives "communication", the last entry; ErrorClassName(8) gives "8".
std::string ErrorClassName(uint32_t v)
{
    return Name(kErrorClasses, v);
}

// ErrorCodeName(31) gives "unknown-object"; ErrorCodeName(33) gives "33" because that entry is
// nullptr.
std::string ErrorCodeName(uint32_t v)
{
    return Name(kErrorCodes, v);
}

// AbortReasonName(0) gives "other"; a reason past the table, such as 64, gives "64".
std::string AbortReasonName(uint32_t v)
{
    return Name(kAbortReasons, v);
}

// RejectReasonName(9) gives "unrecognized-service"; RejectReasonName(10) gives "10".
std::string RejectReasonName(uint32_t v)
{
    return Name(kRejectReasons, v);
}

// Name cannot serve here, because the index is v / 0x10 rather than v itself and the fallback is
// hex. For example, 0x0030 gives index 3, "Register-Foreign-Device NAK", matching
// kBvlcRegisterForeignDeviceNak. A code off the 0x10 step, such as 0x0035, or past the table, such
// as 0x0070, prints as "0x0035" or "0x0070".
std::string BvlcResultName(uint32_t v)
{
    if (v % 0x10 == 0 && v / 0x10 < sizeof kBvlcResults / sizeof kBvlcResults[0])
        return kBvlcResults[v / 0x10];
    // Even the largest uint32_t prints as "0xFFFFFFFF", which is 10 characters plus the NUL and
    // fits in buf.
    char buf[16];
    snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

}  // namespace bacnet
