/*
 * Builds each page as one HTML string from the units' current state. A page function writes its
 * own body, starting with UnitHeading on the pages of one unit, and passes it to Shell, which adds
 * the head, the navigation and the scripts. Texts from units and signals go through EscapeHtml
 * where they are inserted, because Shell takes the body as finished HTML. Signal values are read
 * through Member and formatted by ValueText, so a unit with no document yet still gets a full
 * page. The ids, classes and data- attributes are what scripts and styles can hold on to, so
 * renaming one affects more than this code.
 */
#include "runner/outputs/web/pages.h"

#include <sstream>

#include "runner/device/signal_catalogue.h"
#include "runner/device/signal_layout.h"
#include "runner/outputs/web/command_gate.h"
#include "runner/outputs/web/web_views.h"

namespace vedahost {

namespace {

// Only `title` and the unit's label are escaped here; `page` and `body` are written as they come,
// so a caller must escape any text within them. `unit` is null on pages that concern no single
// unit: the body's data-unit and data-label are then empty and the unit's links are left out.
// `chart` adds the chart library.
std::string Shell(const std::string& title, const std::string& page, const UnitView* unit,
                  const std::string& body, bool chart = false) {
  const std::string id = unit ? std::to_string(unit->data_id) : "";
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       << "<title>" << EscapeHtml(title) << " - vedahost</title>"
       << "<link rel=\"stylesheet\" href=\"/assets/style.css\"></head>\n"
       << "<body data-page=\"" << page << "\" data-unit=\"" << id << "\" data-label=\""
       << (unit ? EscapeHtml(unit->Label()) : "") << "\">"
       << "<a class=\"skip\" href=\"#main\">Skip to content</a>"
       << "<header><a class=\"brand\" href=\"/\">vedahost</a><nav aria-label=\"Pages\">"
       << "<a href=\"/\">Overview</a><a href=\"/alarms\">Alarms</a>";
  if (unit) {
    const std::string base = "/units/" + id;
    html << "<span class=\"sep\" aria-hidden=\"true\">|</span><a href=\"" << base
         << "\">Signals</a><a href=\"" << base << "/trends\">Trends</a><a href=\"" << base
         << "/controls\">Controls</a>";
  }
  // Shown by the page while it cannot reach the runner.
  html << "</nav></header>\n<p id=\"connection\" class=\"connection\" role=\"alert\" hidden></p>"
       << "<main id=\"main\">" << body << "</main>\n";
  // Plain script tags run in document order, so the chart library is loaded before app.js starts.
  if (chart) html << "<script src=\"/assets/chart.min.js\"></script>";
  html << "<script src=\"/assets/app.js\"></script></body></html>\n";
  return html.str();
}

// `what` names the page, such as "signals" or "trends", and is escaped here, so pass plain text
// rather than HTML.
std::string UnitHeading(const UnitView& unit, const std::string& what) {
  std::ostringstream html;
  html << "<h1>" << EscapeHtml(unit.Label()) << " <small>" << EscapeHtml(what) << "</small></h1>"
       << "<p class=\"status\" id=\"unit-status\">" << EscapeHtml(unit.link) << ", Modbus unit "
       << unit.unit << ", last round " << EscapeHtml(LocalTime(unit.completed_at)) << "</p>";
  return html.str();
}

// How many decimals the signal `key` is shown with; 1 for a key not in the layout.
int DecimalsOf(const std::string& key) {
  const SignalRow* row = FindSignalRow(key);
  return row != nullptr ? row->decimals : 1;
}

// Gives a null value when the unit has no document or the document lacks `key`, so callers need no
// check of their own. The null is static because a reference is returned and must outlive the
// call; otherwise the reference points into the unit's document and holds only as long as that
// does.
const Json::Value& Member(const UnitView& unit, const std::string& key) {
  static const Json::Value kNull;
  if (!unit.document || !unit.document->isMember(key)) return kNull;
  return (*unit.document)[key];
}

}  // namespace

// `active_count` may be empty, in which case each unit shows 0 active alarms. The "error" details
// and the "age" span are written empty, to be filled in the browser.
std::string OverviewPage(const std::vector<RoundBoard::View>& units,
                         const std::function<std::size_t(std::uint32_t)>& active_count) {
  std::ostringstream html;
  html << "<h1>Units</h1><p class=\"summary\" id=\"summary\" role=\"status\">" << units.size()
       << " units</p><table class=\"units stack\" id=\"units\"><thead><tr><th>Unit</th>"
       << "<th>Link</th><th>Last round</th><th>Active alarms</th>";
  // The cells below loop over the same kKeySignals, which keeps headings and columns in step.
  for (const std::string& key : kKeySignals) html << "<th>" << EscapeHtml(key) << "</th>";
  html << "</tr></thead><tbody>";
  for (const RoundBoard::View& u : units) {
    const std::size_t active = active_count ? active_count(u->data_id) : 0;
    html << "<tr data-unit=\"" << u->data_id << "\"><td data-label=\"Unit\"><a href=\"/units/"
         << u->data_id << "\">" << EscapeHtml(u->Label()) << "</a></td><td class=\"link\" "
         << "data-label=\"Link\"><span class=\"state\">" << EscapeHtml(LinkState(*u))
         << "</span><details class=\"error\" hidden><summary>Last error</summary>"
         << "<span class=\"error-text\"></span></details></td><td class=\"time\" "
         << "data-label=\"Last round\"><span class=\"when\">"
         << EscapeHtml(LocalTime(u->completed_at))
         << "</span> <span class=\"age\"></span></td><td class=\"alarms\" "
         << "data-label=\"Active alarms\"><a href=\"/alarms?unit=" << u->data_id << "\">" << active
         << " active</a></td>";
    // The number of decimals is also written to data-decimals, so a later update in the browser
    // can format the value as the server did. A signal without a value still gets its cell, which
    // keeps the row complete.
    for (const std::string& key : kKeySignals) {
      html << "<td class=\"key\" data-key=\"" << EscapeHtml(key) << "\" data-decimals=\""
           << DecimalsOf(key) << "\" data-label=\"" << EscapeHtml(key) << "\"><span class=\"v\">"
           << EscapeHtml(ValueText(Member(*u, key), DecimalsOf(key)))
           << "</span> <span class=\"u\">" << EscapeHtml(SignalUnit(key)) << "</span></td>";
    }
    html << "</tr>";
  }
  html << "</tbody></table>";
  return Shell("Overview", "overview", nullptr, html.str());
}

// Goes through the signal layout twice, first for the section links and then for the tables. The
// rows follow the layout and not the document, so the page has the same shape whatever the unit
// has reported.
std::string UnitPage(const UnitView& unit) {
  std::ostringstream html;
  html << UnitHeading(unit, "signals")
       << "<nav class=\"sections\" aria-label=\"Sections\"><a href=\"#active-alarms\">Active "
          "alarms</a>";
  for (const SignalSection& section : SignalLayout()) {
    // The link works because the section below carries the same id. It is written without
    // escaping, so an id in the layout must be fit for an attribute, and distinct from the page's
    // own ids such as "active-alarms".
    html << "<a href=\"#" << section.id << "\">" << EscapeHtml(section.title) << "</a>";
  }
  html << "</nav><section id=\"active-alarms\" class=\"active-alarms\"><h2>Active alarms</h2>"
       << "<ul id=\"unit-alarms\" class=\"alarm-list\"><li "
          "class=\"none\">Loading…</li></ul></section>"
       << "<div class=\"sections-grid\">";
  for (const SignalSection& section : SignalLayout()) {
    html << "<section id=\"" << section.id << "\"><h2>" << EscapeHtml(section.title) << " <small>"
         << section.rows.size() << " signals</small></h2>";
    if (!section.note.empty()) html << "<p class=\"note\">" << EscapeHtml(section.note) << "</p>";
    html << "<table class=\"signals\"><tbody>";
    for (const SignalRow& row : section.rows) {
      const Json::Value& value = Member(unit, row.key);
      // An alarm counts as active only when its value is a text that AlarmActive accepts; an alarm
      // row with no value yet is shown as not active.
      const bool active = row.alarm && value.isString() && AlarmActive(value.asString());
      html << "<tr data-key=\"" << EscapeHtml(row.key) << "\" data-decimals=\"" << row.decimals
           << "\" class=\"" << (row.alarm ? "alarm" : "signal") << (active ? " active" : "")
           << "\"><th>" << EscapeHtml(row.key) << "</th><td class=\"value\">"
           << EscapeHtml(ValueText(value, row.decimals)) << "</td><td class=\"unit\">"
           << EscapeHtml(row.unit) << "</td><td class=\"trend\""
           << (row.numeric ? " data-trend" : "") << "></td></tr>";
    }
    html << "</tbody></table></section>";
  }
  html << "</div>";
  return Shell(unit.Label(), "unit", &unit, html.str());
}

// Only the unit filter is filled from `units`; the three tables leave the server with empty
// bodies. The empty option value stands for every unit, and the others carry the data id.
std::string AlarmsPage(const std::vector<RoundBoard::View>& units) {
  std::ostringstream html;
  html << "<h1>Alarms</h1><form class=\"filter\" id=\"alarm-filter\"><label>Unit "
       << "<select id=\"filter-unit\" name=\"unit\"><option value=\"\">every unit</option>";
  for (const RoundBoard::View& u : units) {
    html << "<option value=\"" << u->data_id << "\">" << EscapeHtml(u->Label()) << "</option>";
  }
  html << "</select></label><label>Show <select id=\"filter-show\" name=\"show\">"
       << "<option value=\"all\">active and recent</option><option value=\"active\">active only"
       << "</option><option value=\"recent\">recent only</option></select></label></form>"
       << "<section id=\"active-section\"><h2>Active</h2><table class=\"alarms stack\" "
          "id=\"active\">"
       << "<thead><tr><th>Unit</th><th>Alarm</th><th>Id</th><th>Since</th><th>Value</th>"
       << "<th>Message</th></tr></thead><tbody></tbody></table></section>"
       << "<section id=\"links-section\"><h2>Links</h2><table class=\"alarms stack\" id=\"links\">"
       << "<thead><tr><th>Unit</th><th>State</th><th>Since</th><th>Error</th></tr></thead>"
       << "<tbody></tbody></table></section>"
       << "<section id=\"recent-section\"><h2>Recent events</h2><table class=\"alarms stack\" "
       << "id=\"recent\"><thead><tr><th>Time</th><th>Unit</th><th>Event</th><th>Alarm</th>"
       << "<th>Id</th><th>Value</th><th>Message</th></tr></thead><tbody></tbody></table></section>";
  return Shell("Alarms", "alarms", nullptr, html.str());
}

// Offers one checkbox for each numeric signal of the layout, whether or not the unit has reported
// it. The canvas is empty until the browser draws on it.
std::string TrendsPage(const UnitView& unit) {
  std::ostringstream html;
  html << UnitHeading(unit, "trends")
       << "<form id=\"trend-form\" class=\"trend-form\"><label>Range <select id=\"range\">"
       << "<option value=\"hour\">last hour</option><option value=\"day\">last day</option>"
       << "<option value=\"week\">last week</option></select></label>"
       << "<button type=\"submit\">Show</button> <button type=\"button\" id=\"csv\">"
       << "Download CSV</button><fieldset class=\"picker\"><legend>Signals</legend>"
       << "<label class=\"search\">Search <input type=\"search\" id=\"signal-search\" "
       << "autocomplete=\"off\"></label><div class=\"choices\" id=\"signals\">";
  for (const SignalRow* row : NumericSignals()) {
    bool chosen = false;
    // A key in kDefaultTrendSignals that is not a numeric signal matches no row and simply has no
    // effect.
    for (const std::string& key : kDefaultTrendSignals) chosen = chosen || key == row->key;
    html << "<label class=\"choice\"><input type=\"checkbox\" name=\"signal\" value=\""
         << EscapeHtml(row->key) << "\"" << (chosen ? " checked" : "") << "> "
         << EscapeHtml(row->key) << (row->unit.empty() ? "" : " (" + EscapeHtml(row->unit) + ")")
         << "</label>";
  }
  html << "</div></fieldset></form>"
       << "<p class=\"status\" id=\"trend-status\" role=\"status\"></p>"
       << "<div class=\"chart\"><canvas id=\"trend\" role=\"img\" "
       << "aria-label=\"Trend of the chosen signals\"></canvas></div>";
  // This is the one page that passes true, as it alone has a canvas to draw on.
  return Shell(unit.Label() + " trends", "trends", &unit, html.str(), true);
}

// Writes one form per setpoint and one for on/off, each with its data-action and an empty "result"
// paragraph for the outcome. The current values are those of the unit's document at the time of
// the request.
std::string ControlsPage(const UnitView& unit, bool read_only, bool available) {
  std::ostringstream html;
  html << UnitHeading(unit, "controls");
  // The read-only notice comes first: without a token it is shown whatever `available` says.
  if (read_only) {
    html << "<p class=\"notice\" id=\"read-only\">Read-only: vedahost was started without "
         << "--web-token, so this page sends no command.</p>";
  } else if (!available) {
    html << "<p class=\"notice\">This run takes no commands from the page.</p>";
  }
  // The leading space is part of the text, so it can be appended straight after another attribute.
  const std::string disabled = read_only ? " disabled" : "";
  html << "<p><label>Token <input type=\"password\" id=\"token\" autocomplete=\"off\"" << disabled
       << "></label></p>";
  for (const SetpointControl& c : kSetpointControls) {
    const std::string unit_of_measure = UnitOf(c);
    char range[96];
    // Limits of 5 and 30 read "5.0 to 30.0" in the sentence, while the min and max attributes
    // below get the plain numbers.
    std::snprintf(range, sizeof range, "%.1f to %.1f", c.minimum, c.maximum);
    // On this form data-unit is the unit of measure, whereas on the page's body it is the unit's
    // data id. A script has to look at the right element.
    html << "<form class=\"control\" data-action=\"" << c.action << "\" data-min=\"" << c.minimum
         << "\" data-max=\"" << c.maximum << "\" data-unit=\"" << EscapeHtml(unit_of_measure)
         << "\" data-title=\"" << EscapeHtml(c.title) << "\"><h2>" << EscapeHtml(c.title)
         << "</h2><p>Now <span class=\"current\" data-key=\"" << EscapeHtml(c.key) << "\">"
         << EscapeHtml(ValueText(Member(unit, c.key), 1)) << "</span> "
         << EscapeHtml(unit_of_measure) << "; accepted " << range << " "
         << EscapeHtml(unit_of_measure)
         << ", at most one decimal.</p><input type=\"number\" name=\"value\" step=\"0.1\" min=\""
         << c.minimum << "\" max=\"" << c.maximum << "\" required" << disabled << " aria-label=\""
         << EscapeHtml(c.title) << " in " << EscapeHtml(unit_of_measure)
         << "\"> <button type=\"submit\"" << disabled << ">Set</button>"
         << "<p class=\"result\" role=\"status\"></p></form>";
  }
  using vedahost::device::KeySignal;
  // The two members are asked for by role, so the names are not repeated here and follow the
  // catalogue if they change there.
  const std::string command_key = vedahost::device::MemberOf(KeySignal::kOnOffCommand);
  const std::string state_key = vedahost::device::MemberOf(KeySignal::kRunState);
  html << "<form class=\"control\" data-action=\"onoff\"><h2>Unit on/off</h2><p>Command "
       << "<span class=\"current\" data-key=\"" << EscapeHtml(command_key) << "\">"
       << EscapeHtml(ValueText(Member(unit, command_key), 0)) << "</span>, running "
       << "<span class=\"current\" data-key=\"" << EscapeHtml(state_key) << "\">"
       << EscapeHtml(ValueText(Member(unit, state_key), 0)) << "</span></p>"
       << "<button type=\"submit\" name=\"action\" value=\"on\"" << disabled << ">Unit on</button> "
       << "<button type=\"submit\" name=\"action\" value=\"off\"" << disabled
       << ">Unit off</button><p class=\"result\" role=\"status\"></p></form>";
  return Shell(unit.Label() + " controls", "controls", &unit, html.str());
}

// `what` is plain text and is escaped here, since Shell would write it as it is. The page name
// "none" stands for no regular page.
std::string NotFoundPage(const std::string& what) {
  return Shell("Not found", "none", nullptr, "<h1>Not found</h1><p>" + EscapeHtml(what) + "</p>");
}

}  // namespace vedahost
