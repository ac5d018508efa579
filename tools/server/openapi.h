// The API described for machines: OpenAPI 3, served at /api/openapi.json.
// Its paths are the API's route table; the job's schema is the job table's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tav {

// Method and path pattern of each route ("GET", "/api/slots/{id}").
using RouteList = std::vector<std::pair<std::string, std::string>>;

// The routes the description has words for.
RouteList openapi_documented();
// The OpenAPI 3 document of these routes.
nlohmann::json openapi_json(const RouteList &routes);

}  // namespace tav
