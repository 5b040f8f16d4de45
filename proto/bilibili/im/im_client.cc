#include "proto/bilibili/im/im_client.h"

#include <utility>

namespace bilibili::im::interface::v1 {

ImInterfaceClient::ImInterfaceClient(schema::Connection connection)
    : connection_(std::move(connection)), stub_(ImInterface::NewStub(connection_.channel)) {}

absl::StatusOr<RspSendMsg> ImInterfaceClient::SendMsg(const schema::CallContext& context,
                                                      const ReqSendMsg& request) {
  return schema::Call(connection_, kSendMsgMethod, &ImInterface::Stub::SendMsg, *stub_, context,
                      request);
}

absl::StatusOr<RspRelationSync> ImInterfaceClient::SyncRelation(const schema::CallContext& context,
                                                                const ReqRelationSync& request) {
  return schema::Call(connection_, kSyncRelationMethod, &ImInterface::Stub::SyncRelation, *stub_,
                      context, request);
}

absl::StatusOr<RspSyncAck> ImInterfaceClient::SyncAck(const schema::CallContext& context,
                                                      const ReqSyncAck& request) {
  return schema::Call(connection_, kSyncAckMethod, &ImInterface::Stub::SyncAck, *stub_, context,
                      request);
}

absl::StatusOr<RspSessionMsg> ImInterfaceClient::SyncFetchSessionMsgs(
    const schema::CallContext& context, const ReqSessionMsg& request) {
  return schema::Call(connection_, kSyncFetchSessionMsgsMethod,
                      &ImInterface::Stub::SyncFetchSessionMsgs, *stub_, context, request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::GetSessions(const schema::CallContext& context,
                                                           const ReqGetSessions& request) {
  return schema::Call(connection_, kGetSessionsMethod, &ImInterface::Stub::GetSessions, *stub_,
                      context, request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::NewSessions(const schema::CallContext& context,
                                                           const ReqNewSessions& request) {
  return schema::Call(connection_, kNewSessionsMethod, &ImInterface::Stub::NewSessions, *stub_,
                      context, request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::AckSessions(const schema::CallContext& context,
                                                           const ReqAckSessions& request) {
  return schema::Call(connection_, kAckSessionsMethod, &ImInterface::Stub::AckSessions, *stub_,
                      context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::UpdateAck(const schema::CallContext& context,
                                                      const ReqUpdateAck& request) {
  return schema::Call(connection_, kUpdateAckMethod, &ImInterface::Stub::UpdateAck, *stub_, context,
                      request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::SetTop(const schema::CallContext& context,
                                                   const ReqSetTop& request) {
  return schema::Call(connection_, kSetTopMethod, &ImInterface::Stub::SetTop, *stub_, context,
                      request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::RemoveSession(const schema::CallContext& context,
                                                          const ReqRemoveSession& request) {
  return schema::Call(connection_, kRemoveSessionMethod, &ImInterface::Stub::RemoveSession, *stub_,
                      context, request);
}

absl::StatusOr<RspSingleUnread> ImInterfaceClient::SingleUnread(const schema::CallContext& context,
                                                                const ReqSingleUnread& request) {
  return schema::Call(connection_, kSingleUnreadMethod, &ImInterface::Stub::SingleUnread, *stub_,
                      context, request);
}

absl::StatusOr<RspMyGroupUnread> ImInterfaceClient::MyGroupUnread(
    const schema::CallContext& context, const DummyReq& request) {
  return schema::Call(connection_, kMyGroupUnreadMethod, &ImInterface::Stub::MyGroupUnread, *stub_,
                      context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::UpdateUnflwRead(const schema::CallContext& context,
                                                            const DummyReq& request) {
  return schema::Call(connection_, kUpdateUnflwReadMethod, &ImInterface::Stub::UpdateUnflwRead,
                      *stub_, context, request);
}

absl::StatusOr<RspSessionMsg> ImInterfaceClient::GroupAssisMsg(const schema::CallContext& context,
                                                               const ReqGroupAssisMsg& request) {
  return schema::Call(connection_, kGroupAssisMsgMethod, &ImInterface::Stub::GroupAssisMsg, *stub_,
                      context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::AckAssisMsg(const schema::CallContext& context,
                                                        const ReqAckAssisMsg& request) {
  return schema::Call(connection_, kAckAssisMsgMethod, &ImInterface::Stub::AckAssisMsg, *stub_,
                      context, request);
}

absl::StatusOr<::bilibili::im::type::SessionInfo> ImInterfaceClient::SessionDetail(
    const schema::CallContext& context, const ReqSessionDetail& request) {
  return schema::Call(connection_, kSessionDetailMethod, &ImInterface::Stub::SessionDetail, *stub_,
                      context, request);
}

absl::StatusOr<RspSessionDetails> ImInterfaceClient::BatchSessDetail(
    const schema::CallContext& context, const ReqSessionDetails& request) {
  return schema::Call(connection_, kBatchSessDetailMethod, &ImInterface::Stub::BatchSessDetail,
                      *stub_, context, request);
}

absl::StatusOr<DummyRsp> ImInterfaceClient::BatchRmSessions(const schema::CallContext& context,
                                                            const ReqBatRmSess& request) {
  return schema::Call(connection_, kBatchRmSessionsMethod, &ImInterface::Stub::BatchRmSessions,
                      *stub_, context, request);
}

absl::StatusOr<RspShareList> ImInterfaceClient::ShareList(const schema::CallContext& context,
                                                          const ReqShareList& request) {
  return schema::Call(connection_, kShareListMethod, &ImInterface::Stub::ShareList, *stub_, context,
                      request);
}

absl::StatusOr<RspSpecificSingleUnread> ImInterfaceClient::SpecificSingleUnread(
    const schema::CallContext& context, const ReqSpecificSingleUnread& request) {
  return schema::Call(connection_, kSpecificSingleUnreadMethod,
                      &ImInterface::Stub::SpecificSingleUnread, *stub_, context, request);
}

absl::StatusOr<RspSessions> ImInterfaceClient::GetSpecificSessions(
    const schema::CallContext& context, const ReqGetSpecificSessions& request) {
  return schema::Call(connection_, kGetSpecificSessionsMethod,
                      &ImInterface::Stub::GetSpecificSessions, *stub_, context, request);
}

absl::StatusOr<RspLiveInfo> ImInterfaceClient::GetLiveInfo(const schema::CallContext& context,
                                                           const ReqLiveInfo& request) {
  return schema::Call(connection_, kGetLiveInfoMethod, &ImInterface::Stub::GetLiveInfo, *stub_,
                      context, request);
}

absl::StatusOr<RspTotalUnread> ImInterfaceClient::GetTotalUnread(const schema::CallContext& context,
                                                                 const ReqTotalUnread& request) {
  return schema::Call(connection_, kGetTotalUnreadMethod, &ImInterface::Stub::GetTotalUnread,
                      *stub_, context, request);
}

absl::StatusOr<RspShowClearUnreadUI> ImInterfaceClient::ShowClearUnreadUI(
    const schema::CallContext& context, const ReqShowClearUnreadUI& request) {
  return schema::Call(connection_, kShowClearUnreadUIMethod, &ImInterface::Stub::ShowClearUnreadUI,
                      *stub_, context, request);
}

absl::StatusOr<RspCloseClearUnreadUI> ImInterfaceClient::CloseClearUnreadUI(
    const schema::CallContext& context, const ReqCloseClearUnreadUI& request) {
  return schema::Call(connection_, kCloseClearUnreadUIMethod,
                      &ImInterface::Stub::CloseClearUnreadUI, *stub_, context, request);
}

absl::StatusOr<RspUpdateTotalUnread> ImInterfaceClient::UpdateTotalUnread(
    const schema::CallContext& context, const ReqUpdateTotalUnread& request) {
  return schema::Call(connection_, kUpdateTotalUnreadMethod, &ImInterface::Stub::UpdateTotalUnread,
                      *stub_, context, request);
}

std::unique_ptr<ImInterfaceClient> NewImInterfaceClient(schema::Connection connection) {
  return std::make_unique<ImInterfaceClient>(std::move(connection));
}

}  // namespace bilibili::im::interface::v1
