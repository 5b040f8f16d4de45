/*
 * Wraps each ImInterface operation in a member that forwards to rpc::Call. Each call passes the
 * stored connection, the operation's full-name constant, the matching Stub member pointer, the
 * shared stub, the caller's context and the request. The constructor makes the stub once from the
 * connection's channel, and every call reuses it. Results come back as absl::StatusOr of the reply
 * message, so callers read the reply or a status from the return value rather than from a
 * callback. The methods share no state besides the connection and stub, and they need no call
 * order.
 */
#include "proto/bilibili/im/im_client.h"

#include <utility>

namespace bilibili::im::interface::v1 {

// stub_ is built from connection_.channel rather than from the parameter, because the parameter
// has just been moved from. This depends on connection_ being declared before stub_, since members
// are initialized in declaration order, not in the order of this list.
ImInterfaceClient::ImInterfaceClient(rpc::Connection connection)
    : connection_(std::move(connection)), stub_(ImInterface::NewStub(connection_.channel)) {}

// Passing &ImInterface::Stub::SendMsg together with *stub_ lets rpc::Call invoke the generated
// stub method while it also receives kSendMsgMethod. Every method below repeats this shape with
// its own constant and member.
absl::StatusOr<RspSendMsg> ImInterfaceClient::SendMsg(const rpc::CallContext& context, const ReqSendMsg& request) {
  return rpc::Call(connection_, kSendMsgMethod, &ImInterface::Stub::SendMsg, *stub_, context, request);
}

// The member and constant are named SyncRelation, while the request and reply types use the
// RelationSync order.
absl::StatusOr<RspRelationSync> ImInterfaceClient::SyncRelation(const rpc::CallContext& context,
                                                                const ReqRelationSync& request) {
  return rpc::Call(connection_, kSyncRelationMethod, &ImInterface::Stub::SyncRelation, *stub_, context, request);
}

// The method adds nothing to what rpc::Call returns, so a failed call's status reaches the caller
// just as rpc::Call produced it.
absl::StatusOr<RspSyncAck> ImInterfaceClient::SyncAck(const rpc::CallContext& context, const ReqSyncAck& request) {
  return rpc::Call(connection_, kSyncAckMethod, &ImInterface::Stub::SyncAck, *stub_, context, request);
}

// GroupAssisMsg also replies with RspSessionMsg, so code that reads one of these replies can read
// the other.
absl::StatusOr<RspSessionMsg> ImInterfaceClient::SyncFetchSessionMsgs(const rpc::CallContext& context,
                                                                      const ReqSessionMsg& request) {
  return rpc::Call(connection_, kSyncFetchSessionMsgsMethod, &ImInterface::Stub::SyncFetchSessionMsgs, *stub_, context,
                   request);
}

// GetSessions, NewSessions, AckSessions and GetSpecificSessions all answer with RspSessions and
// differ only in request type and method name.
absl::StatusOr<RspSessions> ImInterfaceClient::GetSessions(const rpc::CallContext& context,
                                                           const ReqGetSessions& request) {
  return rpc::Call(connection_, kGetSessionsMethod, &ImInterface::Stub::GetSessions, *stub_, context, request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::NewSessions(const rpc::CallContext& context,
                                                           const ReqNewSessions& request) {
  return rpc::Call(connection_, kNewSessionsMethod, &ImInterface::Stub::NewSessions, *stub_, context, request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::AckSessions(const rpc::CallContext& context,
                                                           const ReqAckSessions& request) {
  return rpc::Call(connection_, kAckSessionsMethod, &ImInterface::Stub::AckSessions, *stub_, context, request);
}

// UpdateAck, SetTop, RemoveSession, UpdateUnflwRead, AckAssisMsg and BatchRmSessions all reply
// with DummyRsp, so callers learn whether they succeeded from the status.
absl::StatusOr<DummyRsp> ImInterfaceClient::UpdateAck(const rpc::CallContext& context, const ReqUpdateAck& request) {
  return rpc::Call(connection_, kUpdateAckMethod, &ImInterface::Stub::UpdateAck, *stub_, context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::SetTop(const rpc::CallContext& context, const ReqSetTop& request) {
  return rpc::Call(connection_, kSetTopMethod, &ImInterface::Stub::SetTop, *stub_, context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::RemoveSession(const rpc::CallContext& context,
                                                          const ReqRemoveSession& request) {
  return rpc::Call(connection_, kRemoveSessionMethod, &ImInterface::Stub::RemoveSession, *stub_, context, request);
}

absl::StatusOr<RspSingleUnread> ImInterfaceClient::SingleUnread(const rpc::CallContext& context,
                                                                const ReqSingleUnread& request) {
  return rpc::Call(connection_, kSingleUnreadMethod, &ImInterface::Stub::SingleUnread, *stub_, context, request);
}

// MyGroupUnread takes DummyReq, the same request type as UpdateUnflwRead, although its reply type
// is its own.
absl::StatusOr<RspMyGroupUnread> ImInterfaceClient::MyGroupUnread(const rpc::CallContext& context,
                                                                  const DummyReq& request) {
  return rpc::Call(connection_, kMyGroupUnreadMethod, &ImInterface::Stub::MyGroupUnread, *stub_, context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::UpdateUnflwRead(const rpc::CallContext& context, const DummyReq& request) {
  return rpc::Call(connection_, kUpdateUnflwReadMethod, &ImInterface::Stub::UpdateUnflwRead, *stub_, context, request);
}

absl::StatusOr<RspSessionMsg> ImInterfaceClient::GroupAssisMsg(const rpc::CallContext& context,
                                                               const ReqGroupAssisMsg& request) {
  return rpc::Call(connection_, kGroupAssisMsgMethod, &ImInterface::Stub::GroupAssisMsg, *stub_, context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::AckAssisMsg(const rpc::CallContext& context,
                                                        const ReqAckAssisMsg& request) {
  return rpc::Call(connection_, kAckAssisMsgMethod, &ImInterface::Stub::AckAssisMsg, *stub_, context, request);
}

// The reply type here comes from the bilibili::im::type namespace, the only one in this file to do
// so. SessionInfo is returned directly, while BatchSessDetail wraps its results in
// RspSessionDetails.
absl::StatusOr<::bilibili::im::type::SessionInfo> ImInterfaceClient::SessionDetail(const rpc::CallContext& context,
                                                                                   const ReqSessionDetail& request) {
  return rpc::Call(connection_, kSessionDetailMethod, &ImInterface::Stub::SessionDetail, *stub_, context, request);
}

absl::StatusOr<RspSessionDetails> ImInterfaceClient::BatchSessDetail(const rpc::CallContext& context,
                                                                     const ReqSessionDetails& request) {
  return rpc::Call(connection_, kBatchSessDetailMethod, &ImInterface::Stub::BatchSessDetail, *stub_, context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::BatchRmSessions(const rpc::CallContext& context,
                                                            const ReqBatRmSess& request) {
  return rpc::Call(connection_, kBatchRmSessionsMethod, &ImInterface::Stub::BatchRmSessions, *stub_, context, request);
}

absl::StatusOr<RspShareList> ImInterfaceClient::ShareList(const rpc::CallContext& context,
                                                          const ReqShareList& request) {
  return rpc::Call(connection_, kShareListMethod, &ImInterface::Stub::ShareList, *stub_, context, request);
}

// SpecificSingleUnread has its own reply type, unlike GetSpecificSessions, which reuses
// RspSessions.
absl::StatusOr<RspSpecificSingleUnread> ImInterfaceClient::SpecificSingleUnread(
    const rpc::CallContext& context, const ReqSpecificSingleUnread& request) {
  return rpc::Call(connection_, kSpecificSingleUnreadMethod, &ImInterface::Stub::SpecificSingleUnread, *stub_, context,
                   request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::GetSpecificSessions(const rpc::CallContext& context,
                                                                   const ReqGetSpecificSessions& request) {
  return rpc::Call(connection_, kGetSpecificSessionsMethod, &ImInterface::Stub::GetSpecificSessions, *stub_, context,
                   request);
}

absl::StatusOr<RspLiveInfo> ImInterfaceClient::GetLiveInfo(const rpc::CallContext& context,
                                                           const ReqLiveInfo& request) {
  return rpc::Call(connection_, kGetLiveInfoMethod, &ImInterface::Stub::GetLiveInfo, *stub_, context, request);
}

// GetTotalUnread, ShowClearUnreadUI, CloseClearUnreadUI and UpdateTotalUnread each use their own
// request and reply pair.
absl::StatusOr<RspTotalUnread> ImInterfaceClient::GetTotalUnread(const rpc::CallContext& context,
                                                                 const ReqTotalUnread& request) {
  return rpc::Call(connection_, kGetTotalUnreadMethod, &ImInterface::Stub::GetTotalUnread, *stub_, context, request);
}

absl::StatusOr<RspShowClearUnreadUI> ImInterfaceClient::ShowClearUnreadUI(const rpc::CallContext& context,
                                                                          const ReqShowClearUnreadUI& request) {
  return rpc::Call(connection_, kShowClearUnreadUIMethod, &ImInterface::Stub::ShowClearUnreadUI, *stub_, context,
                   request);
}

absl::StatusOr<RspCloseClearUnreadUI> ImInterfaceClient::CloseClearUnreadUI(const rpc::CallContext& context,
                                                                            const ReqCloseClearUnreadUI& request) {
  return rpc::Call(connection_, kCloseClearUnreadUIMethod, &ImInterface::Stub::CloseClearUnreadUI, *stub_, context,
                   request);
}

absl::StatusOr<RspUpdateTotalUnread> ImInterfaceClient::UpdateTotalUnread(const rpc::CallContext& context,
                                                                          const ReqUpdateTotalUnread& request) {
  return rpc::Call(connection_, kUpdateTotalUnreadMethod, &ImInterface::Stub::UpdateTotalUnread, *stub_, context,
                   request);
}

// The factory passes the connection on with std::move and returns the new client in a unique_ptr.
std::unique_ptr<ImInterfaceClient> NewImInterfaceClient(rpc::Connection connection) {
  return std::make_unique<ImInterfaceClient>(std::move(connection));
}

}  // namespace bilibili::im::interface::v1
