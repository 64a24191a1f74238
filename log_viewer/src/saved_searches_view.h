// The saved-searches panel of the toolbar's "Saved searches" menu: the saved searches of the settings record
// with a filter; each can be started in the current log, renamed and recoloured, marked to run in every new
// log, and deleted.
#pragma once

#include <optional>
#include <string>

#include "app_view.h"
#include "saved_search.h"

namespace saved_searches_view {

// Draws the panel. Changes the settings record's saved searches in place; the "Search" button of a row puts a
// copy of its saved search into `to_start`.
void show(std::string& filter, app_view::AppCtx& ctx, std::optional<kube_svc::SavedSearch>& to_start);

// Whether a saved search's name passes the filter: its case-folded form contains the case-folded filter (for
// every letter, "ä" finds "Ärger").
bool passes(const std::string& name, const std::string& filter);

}  // namespace saved_searches_view
