// What kelvor hands back to the mail transport agent, and the argument that
// asks it to deliver locally. Every module uses these names and no others.
#pragma once

/// Every failure of the client's own: the transport agent tries again later.
constexpr int EX_TEMPFAIL = 75;
/// The daemon's verdict that drops the message when local delivery was asked for.
constexpr int DROP_STATUS = 99;
/// Ends the recipients; the arguments after it name the local delivery agent.
constexpr char LOCAL_DELIVERY_MARKER[] = "--";
