// Semantic events: one meaningful thing that happened in the home, in the hub's own words
// (a light was turned on, a door opened, a room became occupied). HomeEvent is the one
// event record of the whole hub: the live engine derives events from every change of an
// entity's observation (DeriveObservationEvents) and of a room's occupancy belief
// (OccupancyEvent), derivers add their own, and other subsystems append events of their
// own types to the same event log (event_store.h). Its JSON keys are the contract of the
// log's day files, of the live routes and of every consumer.
//
// Event ids are deterministic (eventID), so the same event derived twice is stored once.
// Every function here is pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "live/observation.h"
#include "live/trace.h"

namespace tarvel::live {

struct RoomOccupancyBelief;

// Event types of the live engine.
inline constexpr std::string_view kDeviceUnavailable = "DEVICE_UNAVAILABLE";
inline constexpr std::string_view kDeviceAvailable = "DEVICE_AVAILABLE";
inline constexpr std::string_view kDoorOpened = "DOOR_OPENED";
inline constexpr std::string_view kDoorClosed = "DOOR_CLOSED";
inline constexpr std::string_view kWindowOpened = "WINDOW_OPENED";
inline constexpr std::string_view kWindowClosed = "WINDOW_CLOSED";
inline constexpr std::string_view kPresenceDetected = "PRESENCE_DETECTED";
inline constexpr std::string_view kPresenceCleared = "PRESENCE_CLEARED";
inline constexpr std::string_view kMotionDetected = "MOTION_DETECTED";
inline constexpr std::string_view kLightTurnedOn = "LIGHT_TURNED_ON";
inline constexpr std::string_view kLightTurnedOff = "LIGHT_TURNED_OFF";
inline constexpr std::string_view kDeviceStateChanged = "DEVICE_STATE_CHANGED";
inline constexpr std::string_view kEnvironmentChanged = "ENVIRONMENT_CHANGED";
inline constexpr std::string_view kRoomBecameOccupied = "ROOM_BECAME_OCCUPIED";
inline constexpr std::string_view kRoomBecameEmpty = "ROOM_BECAME_EMPTY";

// The record's version; the log sets it on events appended with 0.
inline constexpr int kEventSchemaVersion = 1;

struct HomeEvent {
  std::string ID;    // unique in the log; "ev_" + 20 hex digits for the engine's events
  std::string Type;  // upper snake case
  base::Time At;     // when it happened; the log keeps events ordered by it
  std::string RoomID;
  std::vector<std::string> EntityIDs;
  std::vector<std::string> DeviceIDs;
  std::string Source;  // "ha", "inference", "automation", "user", "agent", ...
  std::optional<double> Strength;  // the belief strength of an inference
  std::vector<std::string> Evidence;
  std::map<std::string, base::Json> Payload;  // type-specific details
  int SchemaVersion = 0;
  // The change trace of the state change that produced the event; in memory only.
  live::TracePtr Trace;
};
// Written as one object; "roomId", "entityIds", "deviceIds", "strength", "evidence" and
// "payload" are left out when empty; the trace is never written or read.
void jsonFields(base::JsonRecord& r, HomeEvent& e);

// "ev_" and the first 10 bytes, as lower-case hex, of the SHA-256 of
// "TYPE|ROOM|ENTITY,IDS|TIME|DISCRIMINATOR", the time in UTC RFC 3339 with the fraction's
// trailing zeros dropped.
std::string eventID(std::string_view type, std::string_view room, const std::vector<std::string>& entities,
                    base::Time at, std::string_view discriminator);

// The discriminator of an observation event: the text form of its payload's "value"
// ("<nil>" without one; a text as it is; a number in its shortest form, in exponent form
// below 1e-4 and from 1e6, "1e-05", "1e+06").
std::string valueDiscriminator(const std::map<std::string, base::Json>& payload);

// The events of an entity's observation change, in order: none for the first
// observation (prev null), at most DEVICE_UNAVAILABLE alone, or DEVICE_AVAILABLE and/or
// one event of the kind. room is the entity's room as the engine knows it; now stands
// in for an unset change time.
std::vector<HomeEvent> DeriveObservationEvents(const Observation* prev, std::string_view room, base::Time now,
                                               const Observation& next);

// The room event of the transition the belief's evaluation just made, if any:
// ROOM_BECAME_OCCUPIED into an occupied-like state from one that is neither occupied-like
// nor unknown, ROOM_BECAME_EMPTY likewise for empty-like states.
std::optional<HomeEvent> OccupancyEvent(const RoomOccupancyBelief& belief);

}  // namespace tarvel::live
