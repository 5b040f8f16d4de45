// Client stub of the platform's private-message service
// `bilibili.im.interface.v1.ImInterface`, made over a connection to the app
// API. The worker calls GetSessions alone, to check an account's access key;
// the other operations are offered as the service declares them.
#ifndef PROTO_BILIBILI_IM_IM_CLIENT_H_
#define PROTO_BILIBILI_IM_IM_CLIENT_H_

#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "proto/bilibili/im/im.grpc.pb.h"
#include "proto/bilibili/im/type/type.pb.h"
#include "proto/support/call.h"

namespace bilibili::im::interface::v1 {

// Full method names, one per operation.
inline constexpr std::string_view kSendMsgMethod = "/bilibili.im.interface.v1.ImInterface/SendMsg";
// Each name is "/", the package and service, "/" and then the operation as the schema spells it.
// gRPC routes the call by this string, so a changed letter makes the server answer UNIMPLEMENTED.
inline constexpr std::string_view kSyncRelationMethod = "/bilibili.im.interface.v1.ImInterface/SyncRelation";
inline constexpr std::string_view kSyncAckMethod = "/bilibili.im.interface.v1.ImInterface/SyncAck";
inline constexpr std::string_view kSyncFetchSessionMsgsMethod =
    "/bilibili.im.interface.v1.ImInterface/SyncFetchSessionMsgs";
inline constexpr std::string_view kGetSessionsMethod = "/bilibili.im.interface.v1.ImInterface/GetSessions";
inline constexpr std::string_view kNewSessionsMethod = "/bilibili.im.interface.v1.ImInterface/NewSessions";
inline constexpr std::string_view kAckSessionsMethod = "/bilibili.im.interface.v1.ImInterface/AckSessions";
inline constexpr std::string_view kUpdateAckMethod = "/bilibili.im.interface.v1.ImInterface/UpdateAck";
inline constexpr std::string_view kSetTopMethod = "/bilibili.im.interface.v1.ImInterface/SetTop";
inline constexpr std::string_view kRemoveSessionMethod = "/bilibili.im.interface.v1.ImInterface/RemoveSession";
inline constexpr std::string_view kSingleUnreadMethod = "/bilibili.im.interface.v1.ImInterface/SingleUnread";
inline constexpr std::string_view kMyGroupUnreadMethod = "/bilibili.im.interface.v1.ImInterface/MyGroupUnread";
// UpdateUnflwRead is spelled as the schema spells it and must stay that way, like BatchSessDetail
// and BatchRmSessions below.
inline constexpr std::string_view kUpdateUnflwReadMethod = "/bilibili.im.interface.v1.ImInterface/UpdateUnflwRead";
inline constexpr std::string_view kGroupAssisMsgMethod = "/bilibili.im.interface.v1.ImInterface/GroupAssisMsg";
inline constexpr std::string_view kAckAssisMsgMethod = "/bilibili.im.interface.v1.ImInterface/AckAssisMsg";
inline constexpr std::string_view kSessionDetailMethod = "/bilibili.im.interface.v1.ImInterface/SessionDetail";
inline constexpr std::string_view kBatchSessDetailMethod = "/bilibili.im.interface.v1.ImInterface/BatchSessDetail";
inline constexpr std::string_view kBatchRmSessionsMethod = "/bilibili.im.interface.v1.ImInterface/BatchRmSessions";
inline constexpr std::string_view kShareListMethod = "/bilibili.im.interface.v1.ImInterface/ShareList";
inline constexpr std::string_view kSpecificSingleUnreadMethod =
    "/bilibili.im.interface.v1.ImInterface/SpecificSingleUnread";
inline constexpr std::string_view kGetSpecificSessionsMethod =
    "/bilibili.im.interface.v1.ImInterface/GetSpecificSessions";
inline constexpr std::string_view kGetLiveInfoMethod = "/bilibili.im.interface.v1.ImInterface/GetLiveInfo";
inline constexpr std::string_view kGetTotalUnreadMethod = "/bilibili.im.interface.v1.ImInterface/GetTotalUnread";
inline constexpr std::string_view kShowClearUnreadUIMethod = "/bilibili.im.interface.v1.ImInterface/ShowClearUnreadUI";
inline constexpr std::string_view kCloseClearUnreadUIMethod =
    "/bilibili.im.interface.v1.ImInterface/CloseClearUnreadUI";
inline constexpr std::string_view kUpdateTotalUnreadMethod = "/bilibili.im.interface.v1.ImInterface/UpdateTotalUnread";

// Each operation makes its unary call on the connection and returns the
// reply, or the call's error unchanged and no reply. It adds no retry,
// deadline or metadata of its own.
class ImInterfaceClient {
 public:
  // Takes the connection by value, so the caller may move it in or keep its own copy; both copies
  // share the channel and invoker through rpc::Connection's shared_ptr members.
  explicit ImInterfaceClient(rpc::Connection connection);

  // Each operation returns only once its call has ended, blocking the calling thread meanwhile,
  // and hands the reply back by value inside the StatusOr. The methods follow the order of the 26
  // name constants above, one per constant.
  absl::StatusOr<RspSendMsg> SendMsg(const rpc::CallContext& context, const ReqSendMsg& request);
  absl::StatusOr<RspRelationSync> SyncRelation(const rpc::CallContext& context, const ReqRelationSync& request);
  absl::StatusOr<RspSyncAck> SyncAck(const rpc::CallContext& context, const ReqSyncAck& request);
  // SyncFetchSessionMsgs and GroupAssisMsg both answer with RspSessionMsg.
  absl::StatusOr<RspSessionMsg> SyncFetchSessionMsgs(const rpc::CallContext& context, const ReqSessionMsg& request);
  // GetSessions, NewSessions, AckSessions and GetSpecificSessions all answer with RspSessions, so
  // code reading one of these replies needs no separate type per operation.
  absl::StatusOr<RspSessions> GetSessions(const rpc::CallContext& context, const ReqGetSessions& request);
  absl::StatusOr<RspSessions> NewSessions(const rpc::CallContext& context, const ReqNewSessions& request);
  absl::StatusOr<RspSessions> AckSessions(const rpc::CallContext& context, const ReqAckSessions& request);
  // UpdateAck, SetTop, RemoveSession, UpdateUnflwRead, AckAssisMsg and BatchRmSessions answer with
  // DummyRsp, so their outcome is read from the returned status.
  absl::StatusOr<DummyRsp> UpdateAck(const rpc::CallContext& context, const ReqUpdateAck& request);
  absl::StatusOr<DummyRsp> SetTop(const rpc::CallContext& context, const ReqSetTop& request);
  absl::StatusOr<DummyRsp> RemoveSession(const rpc::CallContext& context, const ReqRemoveSession& request);
  absl::StatusOr<RspSingleUnread> SingleUnread(const rpc::CallContext& context, const ReqSingleUnread& request);
  // MyGroupUnread and UpdateUnflwRead are the only two operations whose request is DummyReq.
  absl::StatusOr<RspMyGroupUnread> MyGroupUnread(const rpc::CallContext& context, const DummyReq& request);
  absl::StatusOr<DummyRsp> UpdateUnflwRead(const rpc::CallContext& context, const DummyReq& request);
  absl::StatusOr<RspSessionMsg> GroupAssisMsg(const rpc::CallContext& context, const ReqGroupAssisMsg& request);
  absl::StatusOr<DummyRsp> AckAssisMsg(const rpc::CallContext& context, const ReqAckAssisMsg& request);
  // SessionDetail alone replies with a message from the type package,
  // ::bilibili::im::type::SessionInfo, which is why type.pb.h is included. BatchSessDetail answers
  // with this package's RspSessionDetails.
  absl::StatusOr<::bilibili::im::type::SessionInfo> SessionDetail(const rpc::CallContext& context,
                                                                  const ReqSessionDetail& request);
  absl::StatusOr<RspSessionDetails> BatchSessDetail(const rpc::CallContext& context, const ReqSessionDetails& request);
  absl::StatusOr<DummyRsp> BatchRmSessions(const rpc::CallContext& context, const ReqBatRmSess& request);
  absl::StatusOr<RspShareList> ShareList(const rpc::CallContext& context, const ReqShareList& request);
  absl::StatusOr<RspSpecificSingleUnread> SpecificSingleUnread(const rpc::CallContext& context,
                                                               const ReqSpecificSingleUnread& request);
  absl::StatusOr<RspSessions> GetSpecificSessions(const rpc::CallContext& context,
                                                  const ReqGetSpecificSessions& request);
  absl::StatusOr<RspLiveInfo> GetLiveInfo(const rpc::CallContext& context, const ReqLiveInfo& request);
  // GetTotalUnread, ShowClearUnreadUI, CloseClearUnreadUI and UpdateTotalUnread each have a
  // request and reply pair of their own, unlike the DummyRsp operations.
  absl::StatusOr<RspTotalUnread> GetTotalUnread(const rpc::CallContext& context, const ReqTotalUnread& request);
  absl::StatusOr<RspShowClearUnreadUI> ShowClearUnreadUI(const rpc::CallContext& context,
                                                         const ReqShowClearUnreadUI& request);
  absl::StatusOr<RspCloseClearUnreadUI> CloseClearUnreadUI(const rpc::CallContext& context,
                                                           const ReqCloseClearUnreadUI& request);
  absl::StatusOr<RspUpdateTotalUnread> UpdateTotalUnread(const rpc::CallContext& context,
                                                         const ReqUpdateTotalUnread& request);

 private:
  // Keeps the channel and invoker alive as long as the client lives, through the shared_ptr
  // members of rpc::Connection.
  rpc::Connection connection_;
  // Declared after connection_, so in a constructor's member initialisers connection_ is already
  // set when stub_ is built. Swapping the two declarations would reverse that order.
  std::unique_ptr<ImInterface::Stub> stub_;
};

// Returns a client on the heap, owned by the caller through the unique_ptr; the connection is
// taken by value, as with the constructor.
std::unique_ptr<ImInterfaceClient> NewImInterfaceClient(rpc::Connection connection);

}  // namespace bilibili::im::interface::v1

#endif  // PROTO_BILIBILI_IM_IM_CLIENT_H_
