// The physical input channels of a legacy recording's acquisition: board
// and channel numbers, where each channel's data are stored (group and
// channel index) and its names. Filled by the reader once, read by anyone.
#pragma once

#include "model/uri_collection.h"

namespace sorv::legacy {

class CURIRecording;
class CURIPhysicalChannels;

class CURIPhysicalChannel : public CComObjectRootEx<CComMultiThreadModel>,
                            public CURIChild,
                            public LegacyDispatch<IPhysicalChannel> {
 public:
  // collection: the owner (references count on it).
  explicit CURIPhysicalChannel(CURIPhysicalChannels* collection);

  BEGIN_COM_MAP(CURIPhysicalChannel)
  COM_INTERFACE_ENTRY(IPhysicalChannel)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Sets the numbers and name n (0 <= n < 17; others are ignored).
  void SetInfo(LONG board, LONG channel, LONG groupIndex, LONG channelIndex, const OLECHAR* name, int n);
  void SetIndex(LONG index) noexcept { index_ = index; }
  LONG Board() const noexcept { return board_; }
  LONG ChannelNumber() const noexcept { return channel_; }
  LONG GroupIndex() const noexcept { return groupIndex_; }
  LONG ChannelIndex() const noexcept { return channelIndex_; }

  STDMETHOD(get_Channel)(LONG* pVal) override;
  STDMETHOD(get_Board)(LONG* pVal) override;
  // BitNumber as IChannelInfo::Name: outside 0 to 16 error 10300.
  STDMETHOD(get_Name)(VARIANT BitNumber, BSTR* pVal) override;
  STDMETHOD(get_Parent)(IPhysicalChannels** pVal) override;
  STDMETHOD(get_StorageEnabled)(VARIANT_BOOL* pVal) override;
  STDMETHOD(get_ChannelInfo)(IChannelInfo** pVal) override;

 private:
  CURIPhysicalChannels* collection_;
  LONG board_ = 0;
  LONG channel_ = 0;
  LONG groupIndex_ = 0;
  LONG channelIndex_ = 0;
  Bstr names_[17];
  LONG index_ = 0;
};

class ATL_NO_VTABLE CURIPhysicalChannels
    : public CURICollection<IPhysicalChannels, CURIPhysicalChannel, IPhysicalChannel, IRecording> {
 public:
  // recording: the owner (references count on it).
  explicit CURIPhysicalChannels(CURIRecording* recording);

  // No ISupportErrorInfo.
  BEGIN_COM_MAP(CURIPhysicalChannels)
  COM_INTERFACE_ENTRY(IPhysicalChannels)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // The channel info stored for board and channel: the first physical
  // channel with both numbers, then the recording's group at its group
  // index and that group's channel at its channel index; S_OK with null
  // when any step finds nothing.
  STDMETHOD(FindChannelInfo)(LONG Board, LONG Channel, IChannelInfo** pVal) override;

 private:
  CURIRecording* recording_;
};

}  // namespace sorv::legacy
