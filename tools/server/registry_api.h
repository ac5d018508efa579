// The registry's part of the HTTP API: the cards by ICCID (where each is,
// which server serves it and at which API address, its history, counters
// and last results), and a card named by ICCID in place of its slot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/server/registry.h"
#include "tools/server/server.h"

namespace tav {

using RegistryRespond = std::function<void(int status, nlohmann::json body)>;

// GET /api/cards (iccid empty) and GET /api/cards/{iccid}: answered from
// the database, so a card another server serves is found too.
void registry_cards_request(Registry &reg, const std::string &iccid, RegistryRespond respond);

// The slot of this server that holds the card; false with the status and
// the error to answer otherwise: 404 for a card never seen, 409 for a card
// in no slot now or in a slot of another server (named, with its API).
bool registry_card_channel(const Registry &reg, Server &server, const std::string &iccid,
                           uint32_t *channel, int *status, nlohmann::json *error);

// A card this server does not know: 409 naming the server that serves it
// (from the database), else 404.
void registry_card_elsewhere(Registry &reg, const std::string &iccid, RegistryRespond respond);

// The registry's figures for /api/stats.
nlohmann::json registry_stats_json(const Registry &reg);

// Whether a path part is an ICCID (18 to 20 digits, F as a filler) rather
// than a channel id, which has fewer.
bool looks_like_iccid(const std::string &s);

}  // namespace tav
